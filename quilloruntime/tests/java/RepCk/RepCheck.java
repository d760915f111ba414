// The Java client's view of the replication check: the native methods of hvnrt and the fields they use.
package RepCk;

public class RepCheck {
  public int error;
  public String errorMessage = "";
  public int maxCount;
  public int currentCount;
  public static boolean shouldCancel;
  public static boolean includeMailFiles;
  public static boolean useReplicationFormula;
  public static String source;
  public static String destination;

  static {
    System.load(System.getProperty("hv.hvnrt"));
  }

  public native int init();
  public native void term();
  public native byte isServerAvailable(String server);
  public native String getReplicaIds(String server);
  public native String getDocumentInfoList(String server, String database);
  public native String getExtendedDocumentInfo(String server, String database, String noteIds);
}

// What the test asks of the client: each call made from Java, its result and the object's fields after it,
// as one line "result|error|errorMessage|maxCount|currentCount" (a null result reads "null").
package RepCk;

public class RepCheckClient {
  private static final RepCheck check = new RepCheck();

  private static String fields(Object result) {
    return (result == null ? "null" : result.toString()) + "|" + check.error + "|" + check.errorMessage + "|"
        + check.maxCount + "|" + check.currentCount;
  }

  public static void options(boolean cancel, boolean mail, boolean formula, String source, String destination) {
    RepCheck.shouldCancel = cancel;
    RepCheck.includeMailFiles = mail;
    RepCheck.useReplicationFormula = formula;
    RepCheck.source = source;
    RepCheck.destination = destination;
  }

  public static void clearFields() {
    check.error = 12345;
    check.errorMessage = "untouched";
    check.maxCount = -1;
    check.currentCount = -1;
  }

  public static String init() {
    return fields(check.init());
  }

  public static void term() {
    check.term();
  }

  public static String isServerAvailable(String server) {
    return fields(check.isServerAvailable(server) & 0xFF);
  }

  public static String getReplicaIds(String server) {
    return fields(check.getReplicaIds(server));
  }

  public static String getDocumentInfoList(String server, String database) {
    return fields(check.getDocumentInfoList(server, database));
  }

  public static String getExtendedDocumentInfo(String server, String database, String ids) {
    return fields(check.getExtendedDocumentInfo(server, database, ids));
  }

  // Several Java threads asking at once, each with its own thread session: their document lists.
  public static String parallelDocumentInfo(String server, String database, int threads) throws Exception {
    final String[] results = new String[threads];
    Thread[] running = new Thread[threads];
    for (int i = 0; i < threads; ++i) {
      final int n = i;
      running[i] = new Thread(() -> results[n] = new RepCheck().getDocumentInfoList(server, database));
      running[i].start();
    }
    StringBuilder all = new StringBuilder();
    for (int i = 0; i < threads; ++i) {
      running[i].join();
      all.append(results[i]).append('\n');
    }
    return all.toString();
  }
}

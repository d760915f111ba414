// Fields read and written by the native field-access tests.
public class HvFields {
  public boolean flag = true;
  public short small = -3;
  public int number = 42;
  public long big = 1L << 40;
  public String text = "h\u00e9llo \u20ac";
  public String nothing = null;
  public static boolean sflag = true;
  public static short ssmall = 5;
  public static int snumber = 7;
  public static long sbig = -9;
  public static String stext = "static";
  public static String snull = null;
}

/*
 * Runs the JNI wrapper against a real Java virtual machine and a Java object of class HvFields.
 * The machine is started once and shared, while each test gets a new object, wraps it together
 * with the environment and reads or writes its fields by name. Where a result must not depend on
 * the wrapper, the tests fetch the field through plain JNI calls and compare UTF-16 text. A failed
 * lookup leaves a Java exception pending, which has to be cleared before the next JNI call.
 */
#include "hvrt/JNI.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/jvm.h"

// The JVM keeps its own allocations for the life of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjli.so\nleak:libjava.so\n";
}

namespace {
// Native texts in Latin-1, so that the euro sign has no native form.
const bool kCharset = (setenv("QUILLO_NATIVE_CHARSET", "ISO-8859-1", 1), true);

JNIEnv* jvm() {
  // A static, because a process cannot simply start a second Java virtual machine; later tests
  // reuse this environment on the same thread.
  static JNIEnv* env = [] {
    return hvtest::startJvm({std::string("-Djava.class.path=") + HV_JAVA_CLASSPATH});
  }();
  return env;
}

class JniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kCharset);
    env_ = jvm();
    ASSERT_NE(env_, nullptr);
    jclass cls = env_->FindClass("HvFields");
    ASSERT_NE(cls, nullptr);
    jmethodID ctor = env_->GetMethodID(cls, "<init>", "()V");
    // Instance fields start afresh with this object. Static fields belong to the class and keep
    // what an earlier write left in them.
    obj_ = env_->NewObject(cls, ctor);
    ASSERT_NE(obj_, nullptr);
  }
  // The lookup of a missing field leaves NoSuchFieldError pending, as the Java caller would see it.
  bool takePending() {
    // The check must come before the clearing, which would erase the answer.
    bool pending = env_->ExceptionCheck();
    env_->ExceptionClear();
    return pending;
  }
  // Compares text without any native character set in between. The characters from GetStringChars
  // need not end in a NUL, so the length is asked for separately, and they must be released after
  // copying.
  std::u16string chars(jstring s) {
    const jchar* c = env_->GetStringChars(s, nullptr);
    std::u16string out(reinterpret_cast<const char16_t*>(c),
                       static_cast<std::size_t>(env_->GetStringLength(s)));
    env_->ReleaseStringChars(s, c);
    return out;
  }
  JNIEnv* env_ = nullptr;
  jobject obj_ = nullptr;
};
}  // namespace

TEST_F(JniTest, NumericFieldsReadAndWrite) {
  JNI j(env_, obj_);
  EXPECT_EQ(j.GetJavaBooleanField("flag"), 1);
  EXPECT_EQ(j.GetJavaShortField("small"), -3);
  EXPECT_EQ(j.GetJavaIntField("number"), 42);
  // Needs more than 32 bits, so a value cut to an int would show up as 0.
  EXPECT_EQ(j.GetJavaLongField("big"), std::int64_t(1) << 40);
  EXPECT_EQ(j.GetJavaBooleanField("sflag", true), 1);
  EXPECT_EQ(j.GetJavaShortField("ssmall", true), 5);
  EXPECT_EQ(j.GetJavaIntField("snumber", true), 7);
  EXPECT_EQ(j.GetJavaLongField("sbig", true), -9);

  EXPECT_TRUE(j.SetJavaIntField("number", -100));
  EXPECT_TRUE(j.SetJavaLongField("big", INT64_MIN));
  EXPECT_TRUE(j.SetJavaShortField("ssmall", 300, true));
  EXPECT_TRUE(j.SetJavaBooleanField("flag", 0));
  EXPECT_EQ(j.GetJavaIntField("number"), -100);
  EXPECT_EQ(j.GetJavaLongField("big"), INT64_MIN);
  EXPECT_EQ(j.GetJavaShortField("ssmall", true), 300);
  EXPECT_EQ(j.GetJavaBooleanField("flag"), 0);

  // The value 0 alone could be a real field value; the pending exception is what tells a failed
  // lookup apart.
  EXPECT_EQ(j.GetJavaIntField("noSuchField"), 0);
  EXPECT_TRUE(takePending());
  EXPECT_EQ(j.GetJavaIntField("snumber"), 0);  // a static field asked for as an instance field
  EXPECT_TRUE(takePending());
  EXPECT_FALSE(j.SetJavaIntField("noSuchField", 1));
  EXPECT_TRUE(takePending());
  // The field type is part of a JNI lookup, so an existing String field is not found as an int.
  EXPECT_EQ(j.GetJavaIntField("text"), 0);  // wrong type
  EXPECT_TRUE(takePending());
}

TEST_F(JniTest, StringFieldsAndConversions) {
  JNI j(env_, obj_);
  char* text = j.GetJavaStringField("text");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "h\xe9llo ?");  // the euro sign has no Latin-1 form
  // The returned text is the caller's and is released with free.
  std::free(text);
  EXPECT_EQ(j.GetJavaStringField("nothing"), nullptr);
  EXPECT_EQ(j.GetJavaStringField("snull", true), nullptr);
  char* st = j.GetJavaStringField("stext", true);
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(st, "static");
  std::free(st);

  // One Latin-1 byte, 0xe9, has to become the single UTF-16 unit U+00E9.
  EXPECT_TRUE(j.SetJavaStringField("nothing", "caf\xe9"));
  jfieldID id = env_->GetFieldID(env_->GetObjectClass(obj_), "nothing", "Ljava/lang/String;");
  auto stored = static_cast<jstring>(env_->GetObjectField(obj_, id));
  EXPECT_EQ(chars(stored), u"caf\u00e9");
  EXPECT_FALSE(j.SetJavaStringField("missing", "x"));
  EXPECT_TRUE(takePending());

  // Modified UTF-8 passes unconverted, both ways.
  id = env_->GetFieldID(env_->GetObjectClass(obj_), "text", "Ljava/lang/String;");
  auto original = static_cast<jstring>(env_->GetObjectField(obj_, id));
  std::string utf;
  ASSERT_TRUE(j.JavaToSTLString(original, utf));
  // The accented letter takes two bytes here and the euro sign three, so nothing is lost as it is
  // in Latin-1.
  EXPECT_EQ(utf, "h\xc3\xa9llo \xe2\x82\xac");
  jstring back = j.STLStringToJavaString(utf);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(chars(back), chars(original));

  char* ex = nullptr;
  ASSERT_TRUE(j.JavaToCStringEx(original, &ex));
  EXPECT_STREQ(ex, "h\xe9llo ?");
  std::free(ex);
}

// The size counts the terminating NUL: "abc" fits in 4 bytes, "abcd" does not. A text that does
// not fit still counts as success but leaves an empty string, not a shortened one.
TEST_F(JniTest, FixedBufferConversion) {
  JNI j(env_, obj_);
  struct Case {
    const char* text;
    int size;
    const char* expect;
  } cases[] = {
      {"abc", 4, "abc"},
      {"abcd", 4, ""},  // does not fit with its NUL
      {"", 1, ""},
      {"\xe9t\xe9", 4, "\xe9t\xe9"},
  };
  for (const auto& c : cases) {
    jstring s = j.CToJavaString(c.text);
    ASSERT_NE(s, nullptr);
    char buf[8];
    // The fill makes a stray write visible; sizes up to 4 keep the checked byte inside the 8-byte
    // buffer.
    std::memset(buf, 'X', sizeof buf);
    ASSERT_TRUE(j.JavaToCString(s, buf, c.size)) << c.text;
    EXPECT_STREQ(buf, c.expect);
    EXPECT_EQ(buf[c.size], 'X');  // nothing written past the stated size
  }
  EXPECT_EQ(chars(j.CToJavaString("\xe9")), u"\u00e9");
  char one[1];
  EXPECT_FALSE(j.JavaToCString(nullptr, one, 1));
}

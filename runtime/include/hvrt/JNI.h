// Field access and string conversion for the suite's native methods: built from the interface pointer and
// the object of one native call, used on that thread only and never kept beyond the call.
#pragma once
#include <jni.h>

#include <cstdint>
#include <string>

#include "hvrt/export.h"

class HVRT_API JNI {
 public:
  JNI(JNIEnv* env, jobject object);

  std::uint8_t GetJavaBooleanField(const char* name, bool isStatic);
  std::uint8_t GetJavaBooleanField(const char* name) { return GetJavaBooleanField(name, false); }
  std::int16_t GetJavaShortField(const char* name, bool isStatic);
  std::int16_t GetJavaShortField(const char* name) { return GetJavaShortField(name, false); }
  std::int32_t GetJavaIntField(const char* name, bool isStatic);
  std::int32_t GetJavaIntField(const char* name) { return GetJavaIntField(name, false); }
  std::int64_t GetJavaLongField(const char* name, bool isStatic);
  std::int64_t GetJavaLongField(const char* name) { return GetJavaLongField(name, false); }

  bool SetJavaBooleanField(const char* name, std::uint8_t value, bool isStatic);
  bool SetJavaBooleanField(const char* name, std::uint8_t value) {
    return SetJavaBooleanField(name, value, false);
  }
  bool SetJavaShortField(const char* name, std::int16_t value, bool isStatic);
  bool SetJavaShortField(const char* name, std::int16_t value) {
    return SetJavaShortField(name, value, false);
  }
  bool SetJavaIntField(const char* name, std::int32_t value, bool isStatic);
  bool SetJavaIntField(const char* name, std::int32_t value) { return SetJavaIntField(name, value, false); }
  bool SetJavaLongField(const char* name, std::int64_t value, bool isStatic);
  bool SetJavaLongField(const char* name, std::int64_t value) { return SetJavaLongField(name, value, false); }

  // A new native text (release with free); null when the field holds null or on failure.
  char* GetJavaStringField(const char* name, bool isStatic);
  char* GetJavaStringField(const char* name) { return GetJavaStringField(name, false); }
  bool SetJavaStringField(const char* name, const char* text, bool isStatic);
  bool SetJavaStringField(const char* name, const char* text) {
    return SetJavaStringField(name, text, false);
  }

  // Native (code page) forms; a text that does not fit into size bytes with its NUL gives the empty text.
  bool JavaToCString(jstring s, char* buffer, int size);
  bool JavaToCStringEx(jstring s, char** out);  // *out: a new text, release with free
  // Modified UTF-8 bytes, no code-page conversion.
  bool JavaToSTLString(jstring s, std::string& out);
  jstring CToJavaString(const char* text);
  jstring STLStringToJavaString(std::string text);

 private:
  jfieldID field(const char* name, const char* signature, bool isStatic);
  bool toNative(jstring s, std::string& out);

  JNIEnv* m_env;
  jobject m_object;
  jclass m_class;
};

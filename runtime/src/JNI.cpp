// Built only where the JDK headers are found (CMake adds their directory).
#if __has_include(<jni.h>)
#include "hvrt/JNI.h"

#include <cstdlib>
#include <cstring>

#include "os/text.h"

// The class is taken from the object, so without an environment or an object m_class stays null
// and field() refuses every lookup, static ones included. GetObjectClass hands back a local
// reference, which ties an instance to the thread and the native call that supplied env.
JNI::JNI(JNIEnv* env, jobject object) : m_env(env), m_object(object), m_class(nullptr) {
  try {
    if (m_env && m_object) m_class = m_env->GetObjectClass(m_object);
  } catch (...) {
    m_class = nullptr;
  }
}

// A failed lookup leaves the Java error pending for the Java caller.
jfieldID JNI::field(const char* name, const char* signature, bool isStatic) {
  // Callers stop on a null id, so these checks also cover their direct use of m_env, m_class and
  // m_object afterwards.
  if (!m_env || !m_class || !name) return nullptr;
  if (!isStatic && !m_object) return nullptr;
  return isStatic ? m_env->GetStaticFieldID(m_class, name, signature)
                  : m_env->GetFieldID(m_class, name, signature);
}

// Builds one getter per primitive type; Getter is pasted into the JNI call names, so Int gives
// GetStaticIntField and GetIntField. Java matches a field by name and signature together, so the
// Int getter does not find a long field. A result of 0 can mean a stored zero or a failed lookup.
#define HV_JNI_GET(Method, JType, CType, Sig, Getter)                                   \
  CType JNI::Method(const char* name, bool isStatic) {                                  \
    try {                                                                               \
      jfieldID id = field(name, Sig, isStatic);                                         \
      if (!id) return 0;                                                                \
      return static_cast<CType>(isStatic ? m_env->GetStatic##Getter##Field(m_class, id) \
                                         : m_env->Get##Getter##Field(m_object, id));    \
    } catch (...) {                                                                     \
      return 0;                                                                         \
    }                                                                                   \
  }
// The setter counterpart: true means that the field was found and the store was issued, since the
// JNI Set calls return no status themselves.
#define HV_JNI_SET(Method, JType, CType, Sig, Setter)                            \
  bool JNI::Method(const char* name, CType value, bool isStatic) {               \
    try {                                                                        \
      jfieldID id = field(name, Sig, isStatic);                                  \
      if (!id) return false;                                                     \
      if (isStatic)                                                              \
        m_env->SetStatic##Setter##Field(m_class, id, static_cast<JType>(value)); \
      else                                                                       \
        m_env->Set##Setter##Field(m_object, id, static_cast<JType>(value));      \
      return true;                                                               \
    } catch (...) {                                                              \
      return false;                                                              \
    }                                                                            \
  }

// The quoted letters are JNI type signatures and must agree with the type beside them; long is J
// because L begins a class name.
HV_JNI_GET(GetJavaBooleanField, jboolean, std::uint8_t, "Z", Boolean)
HV_JNI_GET(GetJavaShortField, jshort, std::int16_t, "S", Short)
HV_JNI_GET(GetJavaIntField, jint, std::int32_t, "I", Int)
HV_JNI_GET(GetJavaLongField, jlong, std::int64_t, "J", Long)
HV_JNI_SET(SetJavaBooleanField, jboolean, std::uint8_t, "Z", Boolean)
HV_JNI_SET(SetJavaShortField, jshort, std::int16_t, "S", Short)
HV_JNI_SET(SetJavaIntField, jint, std::int32_t, "I", Int)
HV_JNI_SET(SetJavaLongField, jlong, std::int64_t, "J", Long)

bool JNI::toNative(jstring s, std::string& out) {
  if (!m_env || !s) return false;
  // Java hands out UTF-16 that need not end in a NUL, so the length is asked for separately and
  // passed along with the pointer.
  const jchar* chars = m_env->GetStringChars(s, nullptr);
  if (!chars) return false;
  const jsize n = m_env->GetStringLength(s);
  try {
    out = os::text::utf16ToNative(
        std::u16string_view(reinterpret_cast<const char16_t*>(chars), static_cast<std::size_t>(n)));
  } catch (...) {
    // The characters must be released on this path too, or the VM keeps them pinned or copied
    // after a failed conversion.
    m_env->ReleaseStringChars(s, chars);
    return false;
  }
  m_env->ReleaseStringChars(s, chars);
  return true;
}

namespace {
// The copy comes from malloc, so whoever receives it must release it with free(), not delete[].
char* dupText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 2));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = 0;
  return p;
}
}  // namespace

// The caller owns the returned text (see dupText). Null covers a missing field, a field holding
// Java null and a failed conversion alike.
char* JNI::GetJavaStringField(const char* name, bool isStatic) {
  try {
    jfieldID id = field(name, "Ljava/lang/String;", isStatic);
    if (!id) return nullptr;
    auto s = static_cast<jstring>(isStatic ? m_env->GetStaticObjectField(m_class, id)
                                           : m_env->GetObjectField(m_object, id));
    if (!s) return nullptr;
    std::string text;
    const bool ok = toNative(s, text);
    // Dropped at once, so that a native loop over many objects does not fill the local reference
    // table.
    m_env->DeleteLocalRef(s);
    return ok ? dupText(text) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

bool JNI::SetJavaStringField(const char* name, const char* text, bool isStatic) {
  try {
    // Null text produces no string, so the call returns false and the field keeps its value; this
    // method cannot store a Java null.
    jstring s = CToJavaString(text);
    if (!s) return false;
    jfieldID id = field(name, "Ljava/lang/String;", isStatic);
    if (id) {
      if (isStatic)
        m_env->SetStaticObjectField(m_class, id, s);
      else
        m_env->SetObjectField(m_object, id, s);
    }
    // DeleteLocalRef is one of the few calls JNI permits with an exception pending, so it may run
    // after a failed lookup as well.
    m_env->DeleteLocalRef(s);
    return id != nullptr;
  } catch (...) {
    return false;
  }
}

bool JNI::JavaToCString(jstring s, char* buffer, int size) {
  try {
    if (!buffer || size < 1) return false;
    std::string text;
    if (!toNative(s, text)) return false;
    // The terminator needs room too: with size 4, "abc" fits exactly, while "abcd" needs 5 bytes
    // and gives an empty buffer. That case still returns true, so true alone does not prove that
    // the text arrived.
    if (text.size() + 1 > static_cast<std::size_t>(size)) {
      buffer[0] = 0;
      return true;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
  } catch (...) {
    return false;
  }
}

// On success the caller owns *out and frees it with free(). If the conversion fails, *out is left
// as it was; if the allocation fails, it is set to null.
bool JNI::JavaToCStringEx(jstring s, char** out) {
  try {
    if (!out) return false;
    std::string text;
    if (!toNative(s, text)) return false;
    *out = dupText(text);
    return *out != nullptr;
  } catch (...) {
    return false;
  }
}

// Yields Java's modified UTF-8, not the native encoding that toNative produces. That form writes
// U+0000 as two non-zero bytes, so assigning up to the first NUL keeps the whole string.
bool JNI::JavaToSTLString(jstring s, std::string& out) {
  try {
    if (!m_env || !s) return false;
    const char* bytes = m_env->GetStringUTFChars(s, nullptr);
    if (!bytes) return false;
    out.assign(bytes);
    m_env->ReleaseStringUTFChars(s, bytes);
    return true;
  } catch (...) {
    return false;
  }
}

// Expects text in the native encoding and returns a local reference, which the caller may delete
// early, as SetJavaStringField does.
jstring JNI::CToJavaString(const char* text) {
  try {
    if (!m_env || !text) return nullptr;
    std::u16string u = os::text::nativeToUtf16(text);
    return m_env->NewString(reinterpret_cast<const jchar*>(u.data()), static_cast<jsize>(u.size()));
  } catch (...) {
    return nullptr;
  }
}

// Counterpart of JavaToSTLString: the text must be modified UTF-8, and c_str() makes it end at the
// first NUL byte.
jstring JNI::STLStringToJavaString(std::string text) {
  try {
    if (!m_env) return nullptr;
    return m_env->NewStringUTF(text.c_str());
  } catch (...) {
    return nullptr;
  }
}
#endif

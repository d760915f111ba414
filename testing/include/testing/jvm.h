// One Java virtual machine per test program, started with the given options (the process's signals are left
// alone); null when it cannot be started. Tests that use it build with the JNI headers and link the JVM.
#pragma once
#include <jni.h>

#include <string>
#include <vector>

namespace hvtest {
inline JNIEnv* startJvm(std::vector<std::string> options) {
  options.push_back("-Xrs");
  std::vector<JavaVMOption> opts(options.size());
  for (size_t i = 0; i < options.size(); ++i) opts[i].optionString = options[i].data();
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(opts.size());
  args.options = opts.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return nullptr;
  return env;
}
}  // namespace hvtest

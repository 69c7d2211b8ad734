// Permission bits as an ordinary user meets them, in tests that run as root too: while a
// PermissionsApply lives, the calling thread works without the two capabilities that let
// root pass over them (reading and searching any file, writing any file). Capabilities
// belong to a thread, so the code under test must run on the calling thread.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace test_files {

class PermissionsApply {
 public:
  PermissionsApply() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset failed");
  }
  ~PermissionsApply() { ::syscall(SYS_capset, &header_, saved_); }
  PermissionsApply(const PermissionsApply&) = delete;
  PermissionsApply& operator=(const PermissionsApply&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

}  // namespace test_files

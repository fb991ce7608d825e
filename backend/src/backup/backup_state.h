// The backup feature's process-wide state: the lock that admits one restore
// at a time and the seams tests set (the hooks inside a restore, the free
// space reported). Each unit keeps its own part here (part<T>() with a type
// of its own). jobs::Process owns it. Thread-safe.
#pragma once

#include "core/installed.h"

namespace kv::backup {

class BackupState : public Installed<BackupState> {
 public:
  static constexpr const char* NAME = "backup::BackupState";
  BackupState() = default;

  template <class Part>
  Part& part() {
    return parts_.get<Part>();
  }

 private:
  StateParts parts_;
};

}  // namespace kv::backup

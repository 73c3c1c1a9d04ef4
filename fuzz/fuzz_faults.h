// The fault schedule a fuzz input chooses for the channel's own socket calls,
// through the shim in tests/faultinject: the input's first bytes, read before
// the target's own layout.
//
//   u8 mask     0: no faults, and nothing more is read here. Otherwise:
//               bit 0 EINTR, bit 1 EAGAIN, bit 2 short transfers, bit 3 one
//               fatal error, bit 4 that error at a random call (else at call N)
//   u8 seed
//   u8 rate     each transient fault's probability, rate / 512 (at most a half)
//   u8 n        the fatal error at call 1 + n, or with probability (1 + n) / 4096
//
// Faults are enabled on this thread only while the schedule is in force and
// only the sockets made meanwhile are the program's own, so the target's peer
// end, written and read with faults paused, never meets one.
#ifndef ASYNCHAT_FUZZ_FUZZ_FAULTS_H_
#define ASYNCHAT_FUZZ_FUZZ_FAULTS_H_

#include <cstdio>
#include <string>

#include "faultinject.h"
#include "fuzz_input.h"

// Reads the fault block; call is the socket call to fail ("recv", "send"),
// fatal the errno name of its fatal error.
inline std::string fuzz_fault_schedule(fuzz_input& in, const char* call, const char* fatal) {
  const unsigned mask = in.u8();
  if (mask == 0) return "";
  const unsigned seed = in.u8();
  const double rate = in.u8() / 512.0;
  const unsigned n = in.u8();
  std::string faults;
  const auto add = [&faults](const std::string& fault) {
    faults += (faults.empty() ? "" : ",") + fault;
  };
  char p[32];
  std::snprintf(p, sizeof p, ":%g", rate);
  if ((mask & 8) != 0) {
    char at[32];
    if ((mask & 16) != 0) {
      std::snprintf(at, sizeof at, ":%g", (1 + n) / 4096.0);
    } else {
      std::snprintf(at, sizeof at, "@%u", 1 + n);
    }
    add(std::string(fatal) + at);
  }
  if ((mask & 1) != 0) add(std::string("EINTR") + p);
  if ((mask & 2) != 0) add(std::string("EAGAIN") + p);
  if ((mask & 4) != 0) add(std::string("short") + p);
  if (faults.empty()) return "";
  return "seed=" + std::to_string(seed) + ";" + call + "=" + faults;
}

// Puts a schedule in force on this thread for one input, and takes it away.
class fuzz_faults {
 public:
  explicit fuzz_faults(const std::string& schedule)
      : on_(!schedule.empty()),
        fatal_(schedule.find("ECONNRESET") != std::string::npos ||
               schedule.find("EPIPE") != std::string::npos) {
    faultinject::clear();
    if (on_) faultinject::schedule(schedule);
    faultinject::enable_this_thread(on_);
  }
  ~fuzz_faults() {
    faultinject::enable_this_thread(false);
    faultinject::clear();
  }
  fuzz_faults(const fuzz_faults&) = delete;
  fuzz_faults& operator=(const fuzz_faults&) = delete;
  bool on() const { return on_; }
  // Whether the schedule holds a fatal error: without one, interrupted,
  // refused and short transfers must never turn into a hard error.
  bool fatal() const { return fatal_; }

 private:
  bool on_;
  bool fatal_;
};

#endif  // ASYNCHAT_FUZZ_FUZZ_FAULTS_H_

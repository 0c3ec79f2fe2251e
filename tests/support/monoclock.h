// A monotonic clock the tests move by hand: for its life it is the
// service's monotonic clock (SvcMonoClock) and, with the time asleep added,
// the one that counts a suspend (SvcBootClock).
#pragma once
#include <cstdint>
#include <ctime>

#include "core/svc.h"

class ManualMonoClock {
 public:
  ManualMonoClock() : saved_(SvcMonoClock), savedBoot_(SvcBootClock) {
    now_ = {1000, 0};
    asleepMs_ = 0;
    SvcMonoClock = Read;
    SvcBootClock = ReadBoot;
  }
  ~ManualMonoClock() {
    SvcMonoClock = saved_;
    SvcBootClock = savedBoot_;
  }
  ManualMonoClock(const ManualMonoClock&) = delete;
  ManualMonoClock& operator=(const ManualMonoClock&) = delete;

  // Moves the clock on by ms milliseconds.
  static void Pass(int64_t ms) {
    const int64_t ns = now_.tv_nsec + (ms % 1000) * 1000000;
    now_.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000);
    now_.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // The host is suspended for ms milliseconds: the monotonic clock stands.
  static void Sleep(int64_t ms) { asleepMs_ += ms; }

 private:
  static void Read(struct timespec* now) { *now = now_; }
  static void ReadBoot(struct timespec* now) {
    const int64_t ns = now_.tv_nsec + (asleepMs_ % 1000) * 1000000;
    now->tv_sec = now_.tv_sec + static_cast<time_t>(asleepMs_ / 1000 + ns / 1000000000);
    now->tv_nsec = static_cast<long>(ns % 1000000000);
  }
  static inline struct timespec now_ = {1000, 0};
  static inline int64_t asleepMs_ = 0;
  void (*saved_)(struct timespec*);
  void (*savedBoot_)(struct timespec*);
};

// Schedules and next-action planner.
#include "events/sched.h"

#include <ctime>
#include <initializer_list>

#include "core/helpers.h"
#include "core/msg.h"
#include "events/evtlog.h"
#include "events/react.h"
#include "ups/com.h"
#include "ups/upsdata.h"

// One row per weekly rule: a weekday bit mask with bit n standing for tm_wday n, so 0x41 is Sunday
// and Saturday, then hour, minute and the action number.
SchedWeeklyEntry SchedWeekly[SCHED_WEEKLY_COUNT];
// One row per dated rule: year as an offset from 2000, month, day, hour, minute and action; a row
// whose action is SCHED_ACTION_NONE blocks its date.
SchedSpecificEntry SchedSpecific[SCHED_SPECIFIC_COUNT];
// Row action-1 holds the next planned time of that action; month 0 marks a row with nothing
// planned, which Sched_CheckDue skips.
SchedPlannedAction SchedPlanned[SCHED_PLANNED_ROWS];
SchedOpsTable SchedOps;

namespace {

// Set by Sched_Init and only pointed to, so its owner must keep the struct alive and current;
// while it is null, Now() gives zeros and Sched_Plan does nothing.
const struct tm* g_now;  // the service's current local time

constexpr int EVT_SCHEDULED_SHUTDOWN = 12;
constexpr int EVT_SCHEDULED_TEST = 14;
// Cap for the restore delay, also used when the computed delay is negative or too large to fit.
constexpr int32_t kRestoreMinutesMax = 65535;

struct Today {
  int year, month, day, hour, minute;
};

Today Now() {
  // With no clock, year 0 never equals a stored year (at least 2000), so no row can become due.
  if (!g_now) return {0, 0, 0, 0, 0};
  return {g_now->tm_year + 1900, g_now->tm_mon + 1, g_now->tm_mday, g_now->tm_hour, g_now->tm_min};
}

// An entry at hour:minute counts on the date unless the date is today and
// that minute has passed.
bool Counts(bool today, const Today& now, int hour, int minute) {
  // With now at 10:30 on the same day, an entry at 10:30 counts, 10:29 does not, and 11:05 counts.
  return !today || hour > now.hour || (hour == now.hour && minute >= now.minute);
}

void Fill(SchedPlannedAction& row, int year, int month, int day, int hour, int minute) {
  // The year is stored as year-2000 in a byte, and every reader adds 2000 back.
  row = SchedPlannedAction{static_cast<uint8_t>(year - 2000), static_cast<uint8_t>(month), static_cast<uint8_t>(day),
                           static_cast<uint8_t>(hour), static_cast<uint8_t>(minute), 0};
}

long MinuteNumber(const SchedPlannedAction& r) {
  // Minutes since a fixed day, so two rows subtract across dates: 23:50 on one day and 00:10 on
  // the next differ by 1440+10-1430 = 20.
  return static_cast<long>(Time_DayNumber(r.year + 2000, r.month, r.day)) * 1440 + r.hour * 60 + r.minute;
}

}  // namespace

// Returns 1 and fills the action's planned row when the action runs on this date at a time still
// to come; dated rules override weekly ones, and a blocking date wins over both. Weekday must be
// 0–6 and action 1..SCHED_PLANNED_ROWS, or nothing is touched.
int Sched_TestDay(int year, int month, int day, int weekday, int action) {
  if (action < 1 || action > SCHED_PLANNED_ROWS || weekday < 0 || weekday > 6) return 0;
  SchedPlannedAction& row = SchedPlanned[action - 1];
  // The row is cleared first, so a date with no match leaves it empty; Sched_Plan relies on this
  // when no day in its window matches.
  row = SchedPlannedAction{};
  const Today now = Now();
  const bool today = year == now.year && month == now.month && day == now.day;
  int result = 0;

  // The first matching weekly row in table order wins, not the earliest time on that day.
  for (const SchedWeeklyEntry& w : SchedWeekly) {
    if (!(w.weekdays & (1u << weekday)) || w.action != action) continue;
    if (!Counts(today, now, w.hour, w.minute)) continue;
    Fill(row, year, month, day, w.hour, w.minute);
    result = 1;
    break;
  }

  auto onDate = [&](const SchedSpecificEntry& s) {
    return s.year + 2000 == year && s.month == month && s.day == day;
  };
  // A blocking entry blocks the date for every action, wherever it stands.
  for (const SchedSpecificEntry& s : SchedSpecific) {
    if (onDate(s) && s.action == SCHED_ACTION_NONE) {
      // Also undoes a weekly match already written into the row.
      row = SchedPlannedAction{};
      return 0;
    }
  }
  // A dated rule for this action replaces the weekly time; if its minute has passed today, the
  // weekly time stays.
  for (const SchedSpecificEntry& s : SchedSpecific) {
    if (!onDate(s) || s.action != action) continue;
    if (!Counts(today, now, s.hour, s.minute)) continue;
    Fill(row, year, month, day, s.hour, s.minute);
    result = 1;
    break;
  }
  return result;
}

// For each action, tests today and the following days up to SCHED_PLAN_DAYS and stops at the first
// day Sched_TestDay accepts; if none does, the row stays cleared.
void Sched_Plan() {
  if (!g_now) return;
  for (int action = 1; action <= SCHED_PLANNED_ROWS; ++action) {
    // Every action starts again from today's date and weekday.
    int year = g_now->tm_year + 1900, month = g_now->tm_mon + 1, day = g_now->tm_mday, weekday = g_now->tm_wday;
    for (int n = 0; n < SCHED_PLAN_DAYS; ++n) {
      if (Sched_TestDay(year, month, day, weekday, action)) break;
      // Rolls the date forward by hand, e.g. 31 December of year Y becomes 1 January of Y+1, while
      // the weekday advances modulo 7.
      if (++day > Time_DaysInMonth(year, month)) {
        day = 1;
        if (++month > 12) {
          month = 1;
          ++year;
        }
      }
      weekday = (weekday + 1) % 7;
    }
  }
}

// Fires the shutdown and test actions whose planned row equals the current minute exactly, so a
// row fires only when a call falls within its minute.
void Sched_CheckDue() {
  const Today now = Now();
  auto due = [&](const SchedPlannedAction& r) {
    return r.month != 0 && r.year + 2000 == now.year && r.month == now.month && r.day == now.day &&
           r.hour == now.hour && r.minute == now.minute;
  };
  // The restore row is never fired here; it only sets how long the shutdown lasts.
  for (int action : {SCHED_ACTION_SHUTDOWN, SCHED_ACTION_TEST3, SCHED_ACTION_TEST4}) {
    const SchedPlannedAction& row = SchedPlanned[action - 1];
    if (!due(row)) continue;
    if (action != SCHED_ACTION_SHUTDOWN) {
      // Each hook is called only when it is set; the action number goes with the test command.
      if (COM_SendCommand) COM_SendCommand(UPS_CMD_TST, action);
      if (EvtLogOps.Add) EvtLogOps.Add(EVT_SCHEDULED_TEST, nullptr);
      continue;
    }
    // A countdown that runs uncancelled passes the due shutdown over, as
    // does the end of one: the host is going down already.
    if ((ReactCountdown.remaining >= 0 && !ReactCountdown.cancel) || React_EndUnderWay()) continue;
    const SchedPlannedAction& restore = SchedPlanned[SCHED_ACTION_RESTORE - 1];
    if (restore.month != 0) {
      // Example: shutdown at 22:00 and restore at 06:30 the next day gives 510 minutes; a restore
      // before the shutdown, or more than 65535 minutes away, gives the cap, and no planned
      // restore gives -1.
      long minutes = MinuteNumber(restore) - MinuteNumber(row);
      ReactCountdown.restoreMinutes =
          minutes < 0 || minutes > kRestoreMinutesMax ? kRestoreMinutesMax : static_cast<int32_t>(minutes);
    } else {
      ReactCountdown.restoreMinutes = -1;
    }
    // The trigger rises afresh even when an earlier scheduled countdown was
    // cancelled and left it set.
    ReactCountdown.trigger[REACT_SCHEDULE] = 0;
    ReactCountdown.prevTrigger[REACT_SCHEDULE] = 0;
    ReactCountdown.trigger[REACT_SCHEDULE] = 1;
    // Logged only after the trigger is raised.
    if (EvtLogOps.Add) EvtLogOps.Add(EVT_SCHEDULED_SHUTDOWN, nullptr);
  }
}

// Must run before Sched_Plan or Sched_CheckDue can act; the pointer is kept, not the time it
// points to.
void Sched_Init(const struct tm* now) {
  g_now = now;
  SchedOps = SchedOpsTable{Sched_Plan};
}

void Sched_Exit() {}

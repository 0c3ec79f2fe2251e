"""End-to-end: the installed daemon finds a simulated USB UPS. The hiddev
device simulator (tests/sim/hiddevsim.cpp, built as libhiddevsim.so) is
preloaded into the daemon and answers for /dev/usb/hiddev0 as a UPS of one
of the five families; its state is set through a control file and what the
daemon asked and wrote is read from its log. The host scripts are stubs.

Events in the log: 102/103 input failure began/ended, 174 discharging
began, 156 battery low began, 192/193 communication lost began/ended,
8 countdown reached zero."""
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

INSTALL = harness.INSTALL
EVENT_LOG = INSTALL + "/_FILE_LOG.TXT"
SHIM = os.path.join(harness.BUILD, "tests", "libhiddevsim.so")
DEVICE = "/dev/usb/hiddev0"
CONTROL = "/tmp/hiddevsim.state"
LOG = "/tmp/hiddevsim.log"

# The report ids of the simulated devices (tests/support/hidsim.cpp).
REPORTS = {
    1: {1, 2, 3, 4, 6, 9, 12, 13, 15, 16, 17, 21, 22, 24, 25, 26, 27, 29, 30, 32, 33, 34, 35, 63, 64, 65, 66,
        97, 98, 99},
    2: {1, 2, 3, 6, 9, 13, 15, 16, 17, 21, 22, 25, 26, 27, 30, 33, 34, 49, 50, 53, 65, 66, 67, 81, 99, 103,
        104, 105, 108, 137},
}
# The outlet switch and the shutdown delay: (type, report, page, usage).
OUTLET = {1: (3, 99, 0x86, 0x87), 2: (3, 105, 0xFFFF, 0x98)}
SHUTDOWN_DELAY = {1: (3, 21, 0x86, 0x57), 2: (3, 21, 0x84, 0x57)}
RESTORE_DELAY = {1: (3, 22, 0x86, 0x56)}


def codes():
    out = []
    for line in (harness.read(EVENT_LOG) or "").splitlines():
        parts = line.split(" ", 4)
        if len(parts) == 5:
            out.append(int(parts[0]))
    return out


def sim_log(since=0.0):
    """[(time, kind, fields)] of the simulator's log lines after since."""
    out = []
    for line in (harness.read(LOG) or "").splitlines():
        parts = line.split()
        if len(parts) >= 2 and float(parts[0]) >= since:
            out.append((float(parts[0]), parts[1], parts[2:]))
    return out


def reads(since=0.0):
    return [(t, int(f[0])) for t, k, f in sim_log(since) if k == "read"]


def writes(since=0.0):
    """(time, (type, report, page, usage), value) of each usage the UPS received."""
    return [(t, (int(f[0]), int(f[1]), int(f[2], 16), int(f[3], 16)), int(f[4]))
            for t, k, f in sim_log(since) if k == "write"]


def events_of(kind, since=0.0):
    return [t for t, k, _ in sim_log(since) if k == kind]


def set_state(state):
    # A new file each time: the simulator takes it at the daemon's next request.
    harness.write(CONTROL + ".new", state + "\n")
    os.replace(CONTROL + ".new", CONTROL)


class UsbLink(harness.DaemonTest):
    def start_with_device(self, family, com_port, changes=None, hang_ms=None):
        self.assertTrue(os.path.exists(SHIM), SHIM)
        self.assertFalse(os.path.exists(DEVICE), "a real hiddev device on this host")
        for path in (CONTROL, LOG):
            if os.path.exists(path):
                os.unlink(path)
        harness.write(CONTROL, "online\n")
        harness.ensure_config()
        config = {"COM": {"COM Port=": com_port, "COM Path=": ""},
                  "Shutdown": {"Power Fail Enable=": "No", "Battery Low Enable=": "No", "Overload Enable=": "No",
                               "Bypass Enable=": "No", "Type=": 0, "UPS Delay=": 30},
                  "Reaction": {"Execute Command Enable=": "No", "Notify Message Period=": 0}}
        for section, keys in (changes or {}).items():
            config.setdefault(section, {}).update(keys)
        harness.config_set(config)
        env = dict(os.environ, LD_PRELOAD=SHIM, HIDDEVSIM_PATH=DEVICE, HIDDEVSIM_FAMILY=str(family),
                   HIDDEVSIM_CONTROL=CONTROL, HIDDEVSIM_LOG=LOG)
        if hang_ms is not None:
            env["HIDDEVSIM_HANG_MS"] = str(hang_ms)
        self.family = family
        self.daemon = self.start_daemon(env=env)

    def wait_polled(self, since=0.0, timeout=20.0):
        """Waits until every report of the device was read twice since."""
        def done():
            counts = {}
            for _, rid in reads(since):
                counts[rid] = counts.get(rid, 0) + 1
            return set(counts) == REPORTS[self.family] and min(counts.values()) >= 2
        harness.wait_for(done, timeout, what="two passes over the device's reports")

    def wait_codes(self, *wanted, timeout=20):
        harness.wait_for(lambda: all(c in codes() for c in wanted), timeout,
                         what="events %s (log has %s)" % (wanted, codes()))

    def test_found_polled_power_failure_outlet_and_silence(self):
        self.start_with_device(2, 1, {"UPS": {"Load Bank PF Enable1=": "Yes", "Load Bank PF Delay1=": 3}})
        # Timed on this process's monotonic clock: a step of the wall clock
        # between the start and the simulator's stamp cannot fail it.
        harness.wait_for(lambda: events_of("open"), 8, what="the device opened in the first detection pass")
        self.wait_polled()
        self.assertEqual(len(events_of("open")), 1)
        # Five reads per 100 ms tick: two passes over 49 usages take about two seconds.
        first = reads()
        span = first[-1][0] - first[0][0]
        self.assertGreater(len(first) / max(span, 0.1), 30)
        self.assertLess(len(first) / max(span, 0.1), 70)
        self.assertNotIn(102, codes())
        self.assertNotIn(192, codes())
        self.assertEqual(writes(), [])

        # Power failure: the events, then the load-bank outlet off after 3 s.
        t0 = time.time()
        set_state("powerfail")
        self.wait_codes(102, 174)
        harness.wait_for(lambda: writes(t0), 10, what="the outlet off write")
        t, usage, value = writes(t0)[0]
        self.assertEqual(usage, OUTLET[2])
        self.assertEqual(value, 1)  # outlet 1
        self.assertGreater(t - t0, 2.5)
        self.assertNotIn(156, codes())

        # Battery low follows after its debounce; power returns, the outlet on.
        set_state("battlow")
        self.wait_codes(156)
        t1 = time.time()
        set_state("online")
        self.wait_codes(103)
        harness.wait_for(lambda: writes(t1), 10, what="the outlet on write")
        self.assertEqual([(u, v) for _, u, v in writes(t1)], [(OUTLET[2], 1)])
        # The polling goes on right after the write.
        written = writes(t1)[0][0]
        harness.wait_for(lambda: reads(written), 5, what="reads after the write")
        self.assertLess(reads(written)[0][0] - written, 0.4)

        # Silence: bit 46 within a few ticks, the device closed, probed again
        # every 5 seconds; then it answers again.
        t2 = time.time()
        set_state("silent")
        self.wait_codes(192, timeout=10)
        closed = events_of("close", t2)
        self.assertTrue(closed)
        self.assertLess(closed[0] - t2, 1.0)
        harness.wait_for(lambda: len(events_of("open", t2)) >= 2, 15, what="two probes of the silent device")
        again = events_of("open", t2)
        self.assertGreater(again[1] - again[0], 4.0)
        self.assertNotIn(193, codes())
        t3 = time.time()
        set_state("online")
        self.wait_codes(193, timeout=15)
        self.wait_polled(t3)
        self.assertEqual(harness.config_get("COM", "COM Port="), "1")
        self.assertTrue(self.daemon.running())

    def test_a_device_that_stops_answering_is_a_lost_link(self):
        # The UPS stays on the bus but answers no report request: hiddev
        # reports no error, each request returns after its wait (3 s here,
        # 10 s in the kernel) with the values it read last.
        self.start_with_device(2, 1, hang_ms=3000)
        self.wait_polled()
        t0 = time.time()
        set_state("hung")
        self.wait_codes(192, timeout=25)
        self.assertLess(time.time() - t0, 15.0, "event 192 within 15 s")
        closed = events_of("close", t0)
        self.assertTrue(closed)
        # Each slow request ends its tick: three requests, not fifteen.
        slow = [t for t, _ in reads(t0) if t < closed[0]]
        self.assertLessEqual(len(slow), 4, slow)
        # Probed again, still no answer: no restored link, no second event.
        harness.wait_for(lambda: len(events_of("close", t0)) >= 2, 30, what="the second link given up")
        self.assertNotIn(193, codes())
        self.assertEqual(codes().count(192), 1)
        set_state("online")
        self.wait_codes(193, timeout=30)
        self.assertTrue(self.daemon.running())

    def test_automatic_search_stores_the_usb_port_and_shuts_down(self):
        self.start_with_device(1, 0, {"Shutdown": {"Power Fail Enable=": "Yes", "Power Fail Delay=": 6}})
        self.wait_polled()
        # A USB link found by the automatic search becomes "COM Port=" 1.
        harness.wait_for(lambda: harness.config_get("COM", "COM Port=") == "1", 10, what="COM Port=1 saved")

        t0 = time.time()
        set_state("powerfail")
        self.wait_codes(102, 174)
        harness.wait_for(lambda: harness.marks("command.shutdown"), 20, what="the shutdown script")
        self.assertIn(8, codes())
        sent = writes(t0)
        self.assertEqual([(u, v) for _, u, v in sent], [(SHUTDOWN_DELAY[1], 30)])
        self.assertLess(sent[0][0], harness.marks("command.shutdown")[0])
        self.assertTrue(self.daemon.running())

    def test_a_host_that_resumed_reads_the_device_afresh(self):
        # The host's clocks stop while it sleeps: at the resume the link
        # still stands, with what the device reported before the
        # hibernation. That starts no countdown (the device was pulled
        # meanwhile); what the device reports once it is back does.
        go = os.path.join(harness.MARKS, "wake")
        ended = os.path.join(harness.MARKS, "hibernate.end")
        harness.write(INSTALL + "/command/command.hibernate",
                      "#!/bin/sh\ndate +%%s.%%N >> %s/command.hibernate\nwhile [ ! -e %s ]; do sleep 0.1; done\n"
                      "date > %s\n" % (harness.MARKS, go, ended), 0o755)
        self.start_with_device(1, 1, {"Shutdown": {"Power Fail Enable=": "Yes", "Power Fail Delay=": 8, "Type=": 2}})
        self.wait_polled()
        set_state("powerfail")
        harness.wait_for(lambda: harness.marks("command.hibernate"), 30, what="the hibernation")
        announced = codes().count(6)
        # The freeze: the script ends while the daemon is stopped.
        self.daemon.signal(signal.SIGSTOP)
        self.addCleanup(lambda: self.daemon.running() and self.daemon.signal(signal.SIGCONT))
        set_state("silent")
        harness.write(go, "")
        harness.wait_for(lambda: os.path.exists(ended), 10, what="the script's end")
        self.daemon.signal(signal.SIGCONT)
        harness.wait_for(lambda: codes().count(0) > 1, 10, what="the resume")
        self.wait_codes(192, timeout=30)
        time.sleep(8 + 8)  # past the delay of a countdown started at the resume
        self.assertEqual(len(harness.marks("command.hibernate")), 1, "hibernated again on the old status")
        self.assertEqual(codes().count(6), announced, "a countdown on the status from before the hibernation")
        set_state("powerfail")
        harness.wait_for(lambda: codes().count(6) > announced, 30, what="the countdown on the device's status")
        self.assertTrue(self.daemon.running())

    def test_the_delayed_shutdown_waits_for_a_device_that_was_pulled(self):
        self.start_with_device(1, 1, {"Shutdown": {"Power Fail Enable=": "Yes", "Power Fail Delay=": 10}})
        self.wait_polled()
        t0 = time.time()
        set_state("powerfail")
        self.wait_codes(102, 174)
        time.sleep(2)
        set_state("silent")  # pulled: every request fails
        self.wait_codes(192, timeout=10)
        # Zero while the device is away: the shutdown script runs, the
        # shutdown delay waits for the device.
        harness.wait_for(lambda: harness.marks("command.shutdown"), 20, what="the shutdown script")
        self.assertIn(8, codes())
        time.sleep(8)
        self.assertEqual(writes(t0), [])
        t_back = time.time()
        set_state("powerfail")
        harness.wait_for(lambda: writes(t_back), 15, what="the shutdown delay written")
        sent = writes(t_back)
        zero = harness.marks("command.shutdown")[0]
        sys.stderr.write("timeline: power failure +0.0, pulled +%.1f, zero (script) +%.1f, back +%.1f, "
                         "shutdown delay written +%.1f s\n" % (events_of("state", t0)[1] - t0, zero - t0,
                                                                t_back - t0, sent[0][0] - t0))
        self.assertEqual([(u, v) for _, u, v in sent], [(SHUTDOWN_DELAY[1], 30)])
        self.assertLess(sent[0][0] - t_back, 8.0, "within a detection pass")
        self.wait_codes(193)
        # The bits the device reported stood while it was away.
        self.assertEqual(sorted(c for c in codes() if c in (102, 103, 174, 175)), [102, 174])
        self.assertTrue(self.daemon.running())

    def test_the_delayed_shutdown_written_to_a_hung_device_goes_to_the_next_link(self):
        # A scheduled shutdown with a restore: at zero the restore time is
        # written, and the device stops answering on the bus before the
        # shutdown delay follows. hiddev takes the delay's report and returns
        # after its wait as if it had been sent; the UPS never got it, so it
        # goes out once the device answers again.
        while time.localtime().tm_sec > 40:
            time.sleep(1)
        now, back = time.localtime(), time.localtime(time.time() + 90 * 60)
        self.start_with_device(1, 1, {
            "Shutdown": {"Schedule Shutdown Enable=": "Yes", "Schedule Shutdown Delay=": 10},
            "Weekly Schedule": {"Weekday1=": "1111111", "Time1=": "%d:%d" % (now.tm_hour, now.tm_min),
                                "Action1=": 1, "Weekday2=": "1111111",
                                "Time2=": "%d:%d" % (back.tm_hour, back.tm_min), "Action2=": 2}},
            hang_ms=6000)
        harness.wait_for(lambda: writes(), 40, 0.02, what="the restore time written at zero")
        set_state("hung")
        t_hung = time.time()
        self.assertEqual([u for _, u, _ in writes()], [RESTORE_DELAY[1]])
        harness.wait_for(lambda: harness.marks("command.shutdown"), 40, what="the shutdown script")
        self.wait_codes(192, timeout=40)
        # The shutdown delay went to the device while it hung.
        self.assertEqual([f for _, k, f in sim_log(t_hung) if k == "unsent"],
                         [[str(SHUTDOWN_DELAY[1][0]), str(SHUTDOWN_DELAY[1][1])]])
        t_back = time.time()
        set_state("online")
        self.wait_codes(193, timeout=30)
        harness.wait_for(lambda: writes(t_back), 15, what="the shutdown delay written after the return")
        self.assertEqual([(u, v) for _, u, v in writes(t_back)], [(SHUTDOWN_DELAY[1], 30)])
        self.assertTrue(self.daemon.running())

    def test_commands_kept_over_a_lost_link_go_out_without_holding_the_poll(self):
        # Five load-bank outlets go off 6 s after a power failure; the device
        # is pulled before that and plugged in again, still on battery.
        outlets = {}
        for n in range(1, 6):
            outlets.update({"Load Bank PF Enable%d=" % n: "Yes", "Load Bank PF Delay%d=" % n: 6})
        self.start_with_device(2, 1, {"UPS": outlets})
        self.wait_polled()
        set_state("powerfail")
        self.wait_codes(102, 174)
        t_edge = time.time()
        set_state("silent")
        self.wait_codes(192, timeout=10)
        time.sleep(max(0.0, t_edge + 9 - time.time()))
        self.assertEqual(writes(), [])
        t_back = time.time()
        set_state("powerfail")
        harness.wait_for(lambda: len(writes(t_back)) >= 5, 40, what="the five outlet writes")
        sent = writes(t_back)
        end = sent[-1][0] + 1.0
        harness.wait_for(lambda: reads(end), 20, what="reads after the writes")
        self.assertEqual([(u, v) for _, u, v in sent], [(OUTLET[2], 1 << n) for n in range(5)])
        # The reads go on while the five go out: from the link's first read
        # after the return to the first a second after the last write.
        times = [t for t, _ in reads(t_back) if t <= end] + [reads(end)[0][0]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        sys.stderr.write("writes at %s s after the return; longest read gap %.0f ms\n" % (
            ", ".join("%.2f" % (t - t_back) for t, _, _ in sent), 1000 * max(gaps)))
        # A write held the loop 2 s; the gaps are the poll's 100 ms (the
        # benchmark poll-cadence --usb-kept gives the figure).
        self.assertLess(max(gaps), 1.0)
        self.assertTrue(self.daemon.running())


if __name__ == "__main__":
    harness.main()

#!/usr/bin/env python3
"""The simulated board's boot ROM against Debian's lpc21isp, the ISP client a
lab uses: speedlab-sim run --flash FILE --isp --pty, flashed as a board is,
through make flash-serial, through a line that flips a bit, and cut or
killed halfway.

    isp_test.py SPEEDLAB_SIM IMAGE SOURCE_DIR BUILD_DIR [SUITE]
"""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest

import serial

SIM = IMAGE = SOURCE = BUILD = None
LINES_PER_LOG = 600
FLASH_SIZE = 512 * 1024
SECTOR = 4096
# Generous bounds on programs that should end long before; they are not
# what the tests wait for.
LIMIT = 120


def image_file(extension):
    return IMAGE[:-len(".elf")] + extension


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Simulator:
    """speedlab-sim run --flash FILE --pty with the given options."""

    def __init__(self, flash, *options):
        args = [SIM, "run", "--flash", flash, "--pty"] + list(options)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.port = self.process.stdout.readline().decode().strip()

    def report_line(self):
        """The next line of the report, as it comes."""
        return self.process.stderr.readline().decode()

    def end(self):
        try:
            out, err = self.process.communicate(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            raise AssertionError("the simulator was still running:\n%s" % err.decode())
        return self.process.returncode, err.decode()

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        return self.end()


def lpc21isp(port, *options, baud=38400):
    args = ["lpc21isp"] + list(options) + [image_file(".hex"), port, str(baud), "12000"]
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def finished(process):
    try:
        out, _ = process.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        out, _ = process.communicate()
        raise AssertionError("lpc21isp did not end:\n%s" % out.decode(errors="replace")[-2000:])
    return process.returncode, out.decode(errors="replace")


def read_logs(port_path):
    """As a lab's script does once the board runs: S, the speed log, S, the reference log."""
    data = b""
    with serial.Serial(port_path, 9600, timeout=0.5) as port:
        for n in (1, 2):
            port.write(b"S")
            deadline = time.monotonic() + LIMIT
            while data.count(b"\n") < n * LINES_PER_LOG:
                if time.monotonic() > deadline:
                    raise AssertionError("log %d incomplete: %d lines" % (n, data.count(b"\n")))
                data += port.read(4096)
    return data


def stop(process):
    """Ends a program the test started, whatever state it was left in."""
    if process.poll() is None:
        process.kill()
    process.wait()
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()


def wait_for_file(path, holds):
    """Until the file is a whole flash of which `holds(bytes)` is true."""
    deadline = time.monotonic() + LIMIT
    while True:
        held = read_bytes(path) if os.path.exists(path) else b""
        if len(held) == FLASH_SIZE and holds(held):
            return
        if time.monotonic() > deadline:
            raise AssertionError("%s never held what the board had answered" % path)
        time.sleep(0.01)


class PlainRun:
    """The logs of speedlab-sim run IMAGE, which every flashed board must give."""
    logs = None

    @classmethod
    def get(cls):
        if cls.logs is None:
            out = tempfile.mkdtemp(prefix="isp_plain_")
            try:
                subprocess.run([SIM, "run", IMAGE, "--out", out], check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
                cls.logs = read_bytes(os.path.join(out, "speed.txt")) + read_bytes(os.path.join(out, "reference.txt"))
            finally:
                shutil.rmtree(out, ignore_errors=True)
        return cls.logs


class Relay:
    """A line between lpc21isp and the simulator's port, on a pseudo-terminal
    of its own. `on_host_line(line, relay)` sees each line lpc21isp sends
    before it goes on, and may change it (return bytes), hold it back
    (return None) or leave it (return the line)."""

    def __init__(self, sim_port, on_host_line, baud=38400):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.port = os.ttyname(self.slave)
        self.upstream = serial.Serial(sim_port, baud, timeout=0)
        self.on_host_line = on_host_line
        self.from_board = b""
        self.cut = threading.Event()
        # An echo to put right: the line as the board got it, as lpc21isp sent it.
        self.echo_fix = None
        self._back = b""
        self._line = b""
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self.cut.is_set():
            ready, _, _ = select.select([self.master, self.upstream.fileno()], [], [], 0.2)
            try:
                if self.master in ready:
                    self._from_host(os.read(self.master, 4096))
                if self.upstream.fileno() in ready:
                    self._from_board(self.upstream.read(4096))
            except (OSError, serial.SerialException):
                break

    def _from_host(self, data):
        for b in data:
            self._line += bytes([b])
            # The '?' of the synchronisation ends no line: it goes at once.
            if self._line == b"?":
                self.upstream.write(self._line)
                self._line = b""
            if b != 10:
                continue
            line, self._line = self._line, b""
            sent = self.on_host_line(line, self)
            if sent is None:
                self.cut.set()
                return
            self.upstream.write(sent)

    def _from_board(self, data):
        self.from_board += data
        if self.echo_fix is None:
            os.write(self.master, data)
            return
        # The board echoes what it got: lpc21isp is shown what it sent.
        self._back += data
        got, sent = self.echo_fix
        if got in self._back:
            os.write(self.master, self._back.replace(got, sent, 1))
            self._back = b""
            self.echo_fix = None

    def close(self):
        self.cut.set()
        self._thread.join()
        self.upstream.close()
        os.close(self.master)
        os.close(self.slave)


class Lines:
    """Counts what lpc21isp sends: the data lines after the first W, the C commands."""

    def __init__(self):
        self.data_lines = -1
        self.copies = 0

    def count(self, line):
        if line.startswith(b"W "):
            self.data_lines = max(self.data_lines, 0)
        elif line.startswith(b"C "):
            self.copies += 1
        elif self.data_lines >= 0 and not line.strip().isdigit():
            self.data_lines += 1


class IspCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="isp_test_")
        self.flash = os.path.join(self.dir, "board.flash")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def assert_flash_holds_the_image(self, held=None):
        held = read_bytes(self.flash) if held is None else held
        image = read_bytes(image_file(".bin"))
        self.assertEqual(len(held), FLASH_SIZE)
        self.assertEqual(held[:len(image)], image)
        # lpc21isp fills its last copy up to a size the ROM takes (with
        # zeros); from the next sector on the chip is as erased.
        sector_end = (len(image) + SECTOR - 1) // SECTOR * SECTOR
        self.assertEqual(held[sector_end:], b"\xff" * (FLASH_SIZE - sector_end))

    def assert_board_runs_the_image(self, sim, out):
        """After G: the board's logs are those of the plain run."""
        self.assertIn("boot ROM: Go to 0x", sim.report_line())
        data = read_logs(sim.port)
        status, err = sim.end()
        self.assertEqual(status, 0, err)
        self.assertIn("final state: idle", err)
        plain = PlainRun.get()
        self.assertEqual(data, plain)
        self.assertEqual(read_bytes(os.path.join(out, "speed.txt")) + read_bytes(os.path.join(out, "reference.txt")),
                         plain)

    def start_isp(self, *options):
        sim = Simulator(self.flash, "--isp", "--linger", "2", *options)
        self.assertEqual(sim.report_line(), "boot ROM: ISP on UART0: P2.10 held low at reset\n")
        return sim


class Flashing(IspCase):
    def test_detectonly_names_the_lpc4078(self):
        sim = self.start_isp()
        status, out = finished(lpc21isp(sim.port, "-detectonly"))
        self.assertEqual(status, 0, out)
        self.assertIn("LPC4078, 512 kiB FLASH / 96 kiB SRAM (0x47193F47)", out)
        status, err = sim.interrupt()
        self.assertEqual(status, 1, err)
        self.assertIn("final state: interrupted in the boot ROM's ISP", err)
        self.assertFalse(os.path.exists(self.flash), "detecting erased nothing and wrote nothing")

    def test_a_blank_board_flashed_runs_the_image_then_and_after_every_reset(self):
        out = os.path.join(self.dir, "after-go")
        sim = self.start_isp("--out", out)
        status, text = finished(lpc21isp(sim.port, "-verify"))
        self.assertEqual(status, 0, text)
        self.assertIn("Now launching the brand new code", text)
        self.assert_board_runs_the_image(sim, out)
        self.assert_flash_holds_the_image()

        # A later run of the same file, no image given: the board runs it.
        again = os.path.join(self.dir, "again")
        run = subprocess.run([SIM, "run", "--flash", self.flash, "--out", again], capture_output=True, text=True,
                             timeout=LIMIT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("ISP", run.stdout)
        self.assertIn("symbols: none", run.stdout)
        self.assertEqual(read_bytes(os.path.join(again, "speed.txt")) + read_bytes(os.path.join(again, "reference.txt")),
                         PlainRun.get())
        # With the symbols the report names the function it ended in.
        named = subprocess.run([SIM, "run", "--flash", self.flash, "--symbols", IMAGE, "--out",
                                os.path.join(self.dir, "named")], capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(named.returncode, 0, named.stdout + named.stderr)
        self.assertIn("endless loop at main+0x", named.stdout)
        self.assertNotIn("symbols: none", named.stdout)

    def test_speedlab_capture_takes_the_run_of_the_flashed_board(self):
        sim = self.start_isp()
        status, text = finished(lpc21isp(sim.port))
        self.assertEqual(status, 0, text)
        self.assertIn("boot ROM: Go to 0x", sim.report_line())
        run = os.path.join(self.dir, "capture")
        capture = subprocess.run([os.path.join(BUILD, "bin", "speedlab-capture"), "--port", sim.port, "--out", run,
                                  "--no-progress"], capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(capture.returncode, 0, capture.stdout + capture.stderr)
        self.assertEqual(read_bytes(os.path.join(run, "raw.txt")), PlainRun.get())
        status, err = sim.end()
        self.assertEqual(status, 0, err)

    def test_make_flash_serial_flashes_the_board(self):
        for name, options in [("defaults", []), ("CONTROL=1", ["CONTROL=1"]), ("BAUD=115200", ["BAUD=115200"])]:
            with self.subTest(name):
                if os.path.exists(self.flash):
                    os.remove(self.flash)
                out = os.path.join(self.dir, name)
                sim = self.start_isp("--out", out)
                status, text = make_flash_serial(["PORT=" + sim.port] + options)
                self.assertEqual(status, 0, text)
                self.assertEqual("-control " in text, "CONTROL=1" in options, text)
                self.assertIn(" %s 12000" % ("115200" if "BAUD=115200" in options else "38400"), text)
                self.assert_board_runs_the_image(sim, out)
                self.assert_flash_holds_the_image()

    def test_make_flash_serial_refuses_in_one_line(self):
        sim = self.start_isp()
        with serial.Serial(sim.port, 38400, exclusive=True):
            held = make_flash_serial(["PORT=" + sim.port])
        cases = [
            ("no port", make_flash_serial([]), "flash-serial: name the board's serial port"),
            ("a missing port", make_flash_serial(["PORT=/dev/ttyUSB97"]), "flash-serial: no serial device /dev/ttyUSB97"),
            ("a port another program holds", held, "is in use by another program: python3 (PID %d)" % os.getpid()),
            ("a rate that is no number", make_flash_serial(["PORT=" + sim.port, "BAUD=fast"]), "BAUD=fast is not a rate"),
        ]
        for name, (status, text), says in cases:
            with self.subTest(name):
                self.assertEqual(status, 2, text)
                ours = [l for l in text.splitlines() if l.startswith("flash-serial:")]
                self.assertEqual(len(ours), 1, text)
                self.assertIn(says, ours[0])
                self.assertNotIn("lpc21isp ", text)
        sim.interrupt()
        self.assertFalse(os.path.exists(self.flash))


class HeldFile:
    """The flash file as a FIFO that nobody reads yet: a disk that takes a
    save for as long as the test wants. Once released, every save the
    simulator writes through it is read and kept, in order."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.stream = b""
        self._closing = threading.Event()
        self._thread = None

    def release(self):
        # Opened for reading and writing, the FIFO has a reader from now on
        # that never sees an end of file between two saves: a reader that
        # closed and opened again between them would leave the next save
        # writing into a FIFO without a reader (SIGPIPE).
        fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        self._thread = threading.Thread(target=self._read, args=(fd,), daemon=True)
        self._thread.start()

    def saves(self):
        """The saves read so far: each is the whole flash."""
        assert len(self.stream) % FLASH_SIZE == 0, "a save cut short: %d bytes" % len(self.stream)
        return [self.stream[at:at + FLASH_SIZE] for at in range(0, len(self.stream), FLASH_SIZE)]

    def _read(self, fd):
        try:
            while True:
                closing = self._closing.is_set()
                ready, _, _ = select.select([fd], [], [], 0.05)
                if ready:
                    self.stream += os.read(fd, 1 << 16)
                elif closing:
                    # Asked to close once the saves were written: what they
                    # left in the FIFO has been read.
                    return
        finally:
            os.close(fd)

    def close(self):
        self._closing.set()
        if self._thread is not None:
            self._thread.join()


class SlowDisk(IspCase):
    def test_the_board_answers_at_once_while_its_flash_file_waits_for_the_disk(self):
        # lpc21isp waits about half a second for each answer, whatever the
        # machine; a busy disk takes longer than that to save 512 KB.
        for name, options in [("plain", []), ("-verify", ["-verify"]), ("-wipe", ["-wipe"])]:
            with self.subTest(name):
                out = os.path.join(self.dir, name)
                self.flash = os.path.join(self.dir, name + ".flash")
                sim = self.start_isp("--out", out)
                self.addCleanup(stop, sim.process)
                held = HeldFile(self.flash)
                self.addCleanup(held.close)
                status, text = finished(lpc21isp(sim.port, *options))
                self.assertEqual(status, 0, text)
                self.assertIn("Now launching the brand new code", text)
                # The disk comes back: the file catches up before the board runs.
                held.release()
                self.assertIn("boot ROM: Go to 0x", sim.report_line())
                held.close()
                saves = held.saves()
                self.assertGreaterEqual(len(saves), 1)
                self.assert_flash_holds_the_image(saves[-1])
                data = read_logs(sim.port)
                status, err = sim.end()
                self.assertEqual(status, 0, err)
                self.assertEqual(data, PlainRun.get())


def make_flash_serial(variables):
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    args = ["make", "-C", SOURCE, "--no-print-directory", "flash-serial", "HEX=" + image_file(".hex"),
            "BUILD=" + BUILD] + variables
    run = subprocess.run(args, capture_output=True, text=True, env=env, timeout=LIMIT)
    return run.returncode, run.stdout + run.stderr


class Faults(IspCase):
    def test_a_flipped_bit_in_a_uu_line_is_sent_again_and_the_flash_ends_whole(self):
        out = os.path.join(self.dir, "after-go")
        sim = self.start_isp("--out", out)
        lines = Lines()

        def flip_one(line, relay):
            lines.count(line)
            if lines.data_lines != 5 or relay.echo_fix is not None or b"RESEND" in relay.from_board:
                return line
            sent = bytearray(line)
            sent[10] ^= 0x01
            relay.echo_fix = (bytes(sent).rstrip(b"\r\n"), line.rstrip(b"\r\n"))
            return bytes(sent)

        relay = Relay(sim.port, flip_one)
        status, text = finished(lpc21isp(relay.port))
        relay.close()
        self.assertEqual(status, 0, text)
        self.assertEqual(relay.from_board.count(b"RESEND\r\n"), 1)
        self.assertIn(b"OK\r\n", relay.from_board[relay.from_board.index(b"RESEND"):])
        self.assert_board_runs_the_image(sim, out)
        self.assert_flash_holds_the_image()

    def test_a_transfer_cut_halfway_leaves_a_board_in_the_isp_and_a_second_try_succeeds(self):
        sim = self.start_isp()
        lines = Lines()

        def cut_before_the_second_copy(line, relay):
            lines.count(line)
            return None if lines.copies == 2 else line

        relay = Relay(sim.port, cut_before_the_second_copy)
        client = lpc21isp(relay.port)
        relay.cut.wait(LIMIT)
        self.assertTrue(relay.cut.is_set(), "lpc21isp never sent its second copy")
        client.kill()
        finished(client)
        relay.close()
        status, err = sim.interrupt()
        self.assertEqual(status, 1, err)
        # Sector 0 went first and comes last: what is there is no valid code.
        held = read_bytes(self.flash)
        image = read_bytes(image_file(".bin"))
        self.assertEqual(len(held), FLASH_SIZE)
        self.assertEqual(held[:SECTOR], b"\xff" * SECTOR)
        self.assertEqual(held[SECTOR:2 * SECTOR], image[SECTOR:2 * SECTOR])

        # At the next reset, without P2.10 held low, the ROM is in the ISP.
        out = os.path.join(self.dir, "after-go")
        sim = Simulator(self.flash, "--out", out, "--linger", "2")
        self.assertIn("boot ROM: ISP on UART0: no valid code in flash", sim.report_line())
        status, text = finished(lpc21isp(sim.port))
        self.assertEqual(status, 0, text)
        self.assert_board_runs_the_image(sim, out)
        self.assert_flash_holds_the_image()

    def test_a_kill_during_a_write_leaves_the_file_as_it_was_before_or_after(self):
        image = read_bytes(image_file(".bin"))
        # The copies of sectors 1 and 2, whole sectors of the image.
        for copy in (1, 2):
            with self.subTest(copy=copy):
                at = copy * SECTOR
                if os.path.exists(self.flash):
                    os.remove(self.flash)
                sim = self.start_isp()
                lines = Lines()

                def kill_at_the_copy(line, relay):
                    lines.count(line)
                    if lines.copies == copy and line.startswith(b"C "):
                        # The file is saved beside the ROM's answers, as fast
                        # as the disk allows: first it holds what came before.
                        wait_for_file(self.flash, lambda held: held[SECTOR:at] == image[SECTOR:at])
                        relay.upstream.write(line)
                        sim.process.kill()
                        return None
                    return line

                relay = Relay(sim.port, kill_at_the_copy)
                client = lpc21isp(relay.port)
                relay.cut.wait(LIMIT)
                self.assertTrue(relay.cut.is_set())
                sim.process.wait()
                client.kill()
                finished(client)
                relay.close()
                sim.end()
                held = read_bytes(self.flash)
                self.assertEqual(len(held), FLASH_SIZE)
                # lpc21isp copies sector `copy` after erasing it: the file
                # holds the erased sector or the copied one, all of it.
                written = image[at:at + SECTOR].ljust(SECTOR, b"\xff")
                self.assertIn(held[at:at + SECTOR], (b"\xff" * SECTOR, written))
                self.assertEqual(held[:SECTOR], b"\xff" * SECTOR)
                self.assertEqual(held[SECTOR:at], image[SECTOR:at])
                self.assertEqual(held[at + SECTOR:], b"\xff" * (FLASH_SIZE - at - SECTOR))


if __name__ == "__main__":
    SIM, IMAGE, SOURCE, BUILD = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)

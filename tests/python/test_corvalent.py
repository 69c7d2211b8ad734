"""The corvalent module as Python callers use it: a run that writes the blocks table, its
log records on the caller's logger, the GIL released while it runs, Ctrl-C cancelling a
run, and its failures."""
import csv
import errno
import logging
import os
import re
import signal
import sys
import tempfile
import threading
import time
import unittest

import corvalent
import jessamor

FIRMWARE = os.environ["CORVALENT_FIRMWARE_ELF"]
FIXTURES = os.path.dirname(FIRMWARE)
# 40000 small functions: an analysis of seconds.
LONG_RUN = os.path.join(FIXTURES, "python_long_run.axf")


class Collect(logging.Handler):
    def __init__(self, on_record=None):
        super().__init__(logging.DEBUG)
        self.records = []
        self.on_record = on_record

    def emit(self, record):
        self.records.append(record)
        if self.on_record:
            self.on_record(record)


def caller_logger(name, handler):
    logger = logging.getLogger(name)
    logger.handlers.clear()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    return logger


class Process(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_writes_the_blocks_table_and_logs_to_the_caller(self):
        blocks = os.path.join(self.tmp.name, "fw.blocks.csv")
        sym_map = os.path.join(self.tmp.name, "fw.symmap.csv")
        collect = Collect()
        logger = caller_logger("caller.run", collect)
        self.assertIsNone(corvalent.process(elf_file_path=FIRMWARE, blocks_file_path=blocks,
                                            out_sym_map_file=sym_map, log=logger))
        with open(blocks, newline="") as fh:
            rows = list(csv.reader(fh))
        self.assertEqual(rows[0], ["s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids",
                                   "r.src_location"])
        self.assertGreater(len(rows), 5)
        self.assertTrue(os.path.exists(sym_map))
        messages = [r.getMessage() for r in collect.records]
        self.assertTrue(any(m.startswith("corvalent done in ") for m in messages), messages)
        for r in collect.records:
            self.assertEqual(r.name, "caller.run")
            self.assertEqual(r.threadName, threading.current_thread().name)
            self.assertTrue(r.funcName)
        # The table is what the graphs read.
        graphs = jessamor.function_blocks_to_cfg(blocks, "", "cortexm")
        self.assertGreater(len(graphs), 3)
        self.assertTrue(next(iter(graphs.values())).to_json().startswith('{\n  "blocks": ['))

    def test_default_logger_is_slicer_and_levels_apply(self):
        collect = Collect()
        logger = caller_logger("slicer", collect)
        logger.setLevel(logging.ERROR)
        corvalent.process(elf_file_path=FIRMWARE, blocks_file_path=os.path.join(self.tmp.name, "b.csv"))
        self.assertEqual(collect.records, [])
        logger.setLevel(logging.INFO)
        corvalent.process(elf_file_path=FIRMWARE, blocks_file_path=os.path.join(self.tmp.name, "b.csv"))
        self.assertTrue(collect.records)
        self.assertTrue(all(r.name == "slicer" and r.levelno >= logging.INFO for r in collect.records))

    def test_bad_input_raises_with_its_code(self):
        not_elf = os.path.join(self.tmp.name, "not_an.elf")
        with open(not_elf, "w") as fh:
            fh.write("text\n")
        blocks = os.path.join(self.tmp.name, "x.blocks.csv")
        with self.assertRaises(corvalent.CorvalentException) as ctx:
            corvalent.process(elf_file_path=not_elf, blocks_file_path=blocks)
        e = ctx.exception
        self.assertIs(e.error_code, corvalent.CorvalentError.BAD_INPUT_ERROR)
        self.assertEqual(e.error_code, 3)
        self.assertIn(not_elf, e.message)
        self.assertEqual(str(e), e.message)
        self.assertFalse(os.path.exists(blocks))
        # A file that does not exist: a FileNotFoundError naming it, still a CorvalentException.
        missing = os.path.join(self.tmp.name, "missing.elf")
        with self.assertRaises(FileNotFoundError) as ctx:
            corvalent.process(elf_file_path=missing, blocks_file_path=blocks)
        e = ctx.exception
        self.assertIsInstance(e, corvalent.CorvalentException)
        self.assertEqual(e.error_code, corvalent.CorvalentError.BAD_INPUT_ERROR)
        self.assertEqual((e.errno, e.filename), (errno.ENOENT, missing))
        self.assertIn(missing, str(e))
        self.assertFalse(os.path.exists(blocks))

    def test_ctrl_c_cancels_the_run(self):
        # SIGINT reaches the waiting caller while the run works on its own thread: the run
        # is cancelled long before its end, publishes nothing, and KeyboardInterrupt is
        # raised. The signal comes once the run has started its blocks (its first seconds
        # read the ELF), from another thread as a terminal's Ctrl-C would.
        blocks = os.path.join(self.tmp.name, "long.blocks.csv")
        sent = []
        timers = []

        def interrupt(record):
            if not timers and record.getMessage().startswith("building custom elf data"):
                def kill():
                    sent.append(time.monotonic())
                    os.kill(os.getpid(), signal.SIGINT)
                timers.append(threading.Timer(0.2, kill))
                timers[0].start()

        collect = Collect(interrupt)
        logger = caller_logger("caller.cancel", collect)
        logger.setLevel(logging.INFO)
        try:
            with self.assertRaises(KeyboardInterrupt):
                corvalent.process(elf_file_path=LONG_RUN, blocks_file_path=blocks, log=logger)
        finally:
            for t in timers:
                t.cancel()
                t.join()
        self.assertEqual(len(sent), 1)
        # Stopped well before the uninterrupted run would have ended, however loaded the
        # machine (a bound on the seconds it took would fail on a busy one): the block pass,
        # which reports every 500 of its 40002 functions, got through less than a quarter
        # of them, where an uninterrupted run goes through all of them and then writes the
        # table.
        messages = [r.getMessage() for r in collect.records]
        progress = [m.groups() for m in (re.fullmatch(r"pass: (\d+)/(\d+) symbols", text) for text in messages) if m]
        self.assertTrue(all(total == "40002" and int(done) < 10000 for done, total in progress), progress)
        self.assertFalse([m for m in messages if m.startswith("done building custom elf data")])
        self.assertFalse(os.path.exists(blocks))
        self.assertEqual(os.listdir(self.tmp.name), [])
        # The next run is unaffected.
        corvalent.process(elf_file_path=FIRMWARE, blocks_file_path=os.path.join(self.tmp.name, "after.csv"))
        self.assertTrue(os.path.exists(os.path.join(self.tmp.name, "after.csv")))

    def test_warnings_of_the_fatbin_check_go_to_the_runs_logger(self):
        # A CUDA host whose dump tool cannot run: the check's warning is the run's record,
        # and nothing reaches the process's standard error.
        collect = Collect()
        logger = caller_logger("caller.fatbin", collect)
        saved_tool = os.environ.get("CUDA_TOOL_OBJDUMP")
        os.environ["CUDA_TOOL_OBJDUMP"] = os.path.join(self.tmp.name, "no-such-cuobjdump")
        saved_err = os.dup(2)
        with tempfile.TemporaryFile() as err:
            os.dup2(err.fileno(), 2)
            try:
                corvalent.process(elf_file_path=os.path.join(FIXTURES, "cuda_host.elf"),
                                  blocks_file_path=os.path.join(self.tmp.name, "cuda.csv"), log=logger)
            finally:
                os.dup2(saved_err, 2)
                os.close(saved_err)
                if saved_tool is None:
                    del os.environ["CUDA_TOOL_OBJDUMP"]
                else:
                    os.environ["CUDA_TOOL_OBJDUMP"] = saved_tool
            err.seek(0)
            stderr = err.read().decode()
        warnings = [r.getMessage() for r in collect.records if r.levelno == logging.WARNING]
        self.assertTrue(any("cuda object dump tool" in m for m in warnings), warnings)
        self.assertNotIn("cuda object dump tool", stderr)

    def test_other_threads_run_while_the_analysis_runs(self):
        # A thread that needs the GIL counts at close to its full speed while a run goes on.
        ticks = [0]
        stop = threading.Event()

        def count():
            while not stop.is_set():
                ticks[0] += 1

        counter = threading.Thread(target=count)
        counter.start()
        try:
            start, begin = ticks[0], time.monotonic()
            time.sleep(0.3)
            idle_rate = (ticks[0] - start) / (time.monotonic() - begin)
            # Runs for at least as long as the idle measure, so a short run on a busy
            # machine does not decide the rate on a few scheduler slices.
            start, begin = ticks[0], time.monotonic()
            while time.monotonic() - begin < 0.3:
                corvalent.process(elf_file_path=FIRMWARE, blocks_file_path=os.path.join(self.tmp.name, "g.csv"),
                                  out_asm_file=os.path.join(self.tmp.name, "g.asm"),
                                  log=caller_logger("caller.gil", Collect()))
            run_rate = (ticks[0] - start) / (time.monotonic() - begin)
        finally:
            stop.set()
            counter.join()
        self.assertGreater(run_rate, 0.1 * idle_rate)

if __name__ == "__main__":
    unittest.main(verbosity=2)

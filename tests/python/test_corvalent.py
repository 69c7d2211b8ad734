"""The corvalent module as Python callers use it: a run that writes the blocks table, its
log records on the caller's logger, the GIL released while it runs, and its failures."""
import csv
import logging
import os
import sys
import tempfile
import threading
import time
import unittest

import corvalent
import jessamor

FIRMWARE = os.environ["CORVALENT_FIRMWARE_ELF"]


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
        with self.assertRaises(corvalent.CorvalentException) as ctx:
            corvalent.process(elf_file_path=os.path.join(self.tmp.name, "missing.elf"), blocks_file_path=blocks)
        self.assertEqual(ctx.exception.error_code, corvalent.CorvalentError.BAD_INPUT_ERROR)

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

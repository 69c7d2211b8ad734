"""The pradwick module as an outside service calls it: the CFG text of a blocks table."""
import csv
import os
import subprocess
import tempfile
import threading
import unittest

import pradwick

HEADER = ["s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids", "r.src_location"]
ROWS = [
    ["f", "f", "0x100", "0x108", "push {r4, lr}\ncmp r0, #0\nbeq #0x110\n", "f\t0x108\nf\t0x110", "f.c:3:4;"],
    ["f", "f", "0x108", "0x10c", "bl #0x200\n", "g\t0x200", "f.c:5:5;"],
    ["f", "f", "0x10c", "0x110", "movs r0, #1\n", "f\t0x110", ""],
    ["f", "f", "0x110", "0x112", "pop {r4, pc}\n", "", "f.c:7:7;"],
]
F_TEXT = (
    "function: f (entry: bb_0x100)\n\n"
    "[f_0x100] 0x100-0x108  (entry)\nsource: f.c:3:4;\n  push {r4, lr}\n  cmp r0, #0\n  beq #0x110\n"
    "  -> bb_0x108 (ne=fallthrough), bb_0x110 (eq=taken)\n\n"
    "[f_0x108] 0x108-0x10c\nsource: f.c:5:5;\n  bl #0x200\n  -> bb_0x10c\n\n"
    "[f_0x10c] 0x10c-0x110\n  movs r0, #1\n  -> bb_0x110\n\n"
    "[f_0x110] 0x110-0x112  (exit)\nsource: f.c:7:7;\n  pop {r4, pc}\n"
)


class Pradwick(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "f.blocks.csv")
        with open(self.path, "w", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(HEADER)
            writer.writerows(ROWS)

    def tearDown(self):
        self.dir.cleanup()

    def test_text_of_a_blocks_file(self):
        self.assertEqual(pradwick.function_blocks_to_cfg(self.path, "f", "cortexm"), F_TEXT)
        self.assertEqual(pradwick.function_blocks_to_cfg(self.path, None, "cortexm"), F_TEXT)
        self.assertEqual(pradwick.function_blocks_to_cfg(blocks_path=self.path, functions=" f, ,", architecture="aarch64"),
                         F_TEXT.replace(" (ne=fallthrough), bb_0x110 (eq=taken)", ", bb_0x110"))

    def test_errors(self):
        with self.assertRaisesRegex(ValueError, r"^Unknown arch 'x86'\. Choose from: \['cortexm', 'aarch64', 'tricore'\]$"):
            pradwick.function_blocks_to_cfg(self.path, "f", "x86")
        with self.assertRaises(FileNotFoundError):
            pradwick.function_blocks_to_cfg(os.path.join(self.dir.name, "absent.csv"), "f", "cortexm")
        with self.assertRaises(KeyError):
            pradwick.df_to_cfg_text({"r.from_addr": ["0x100"]}, None, "cortexm")
        table = {name: [row[i] for row in ROWS] for i, name in enumerate(HEADER)}
        with self.assertRaisesRegex(TypeError, "functions must be a list of names, or None for every function"):
            pradwick.df_to_cfg_text(table, "f")
        with self.assertRaisesRegex(ValueError, "functions=\\[\\] names no function"):
            pradwick.df_to_cfg_text(table, [])
        table["r.from_addr"][0] = "0xzz"
        with self.assertRaises(ValueError):
            pradwick.df_to_cfg_text(table)

    def test_table_in_memory_and_threads(self):
        table = {name: [row[i] or None for row in ROWS] for i, name in enumerate(HEADER)}
        table["r.src_location"][2] = float("nan")
        self.assertEqual(pradwick.df_to_cfg_text(table, ["f", "f"]), F_TEXT)
        notice = "Function 'h' not found in binary, the function is either inlined or wrong symbol name was provided."
        self.assertEqual(pradwick.df_to_cfg_text(table, ["h"], arch="tricore"), notice)
        results = []
        threads = [threading.Thread(target=lambda: results.append(pradwick.function_blocks_to_cfg(self.path, "f", "cortexm")))
                   for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [F_TEXT] * 4)

    def test_trip_counts_that_the_exit_test_establishes(self):
        # cmn compares with the negated immediate: 56 down by 8 until -8 is 8 laps.
        cmn = {'s1.name':['f']*3,'s1.long_name':['f']*3,'r.from_addr':['0x100','0x104','0x10c'],'r.to_addr':['0x104','0x10c','0x10e'],'r.asm':['movs r2, #56\n','subs r2, #8\ncmn.w r2, #8\nbne #0x104\n','bx lr\n'],'db.block_ids':['f\t0x104','f\t0x104\nf\t0x10c',None],'r.src_location':[None]*3}
        self.assertIn(", trips=8, iters=8)", pradwick.df_to_cfg_text(cmn, ["f"], "cortexm"))
        # r4 leaves the first loop at a value no constant gives, and 2 does not divide any
        # span to 0x12 from an odd start: no count for the second loop.
        carried = {'s1.name':['g']*4,'s1.long_name':['g']*4,'r.from_addr':['0x100','0x104','0x108','0x10e'],'r.to_addr':['0x104','0x108','0x10e','0x110'],'r.asm':['movs r4, #4\n','subs r4, #1\nbne #0x104\n','adds r4, #2\ncmp r4, #0x12\nbne #0x108\n','bx lr\n'],'db.block_ids':['g\t0x104','g\t0x104\ng\t0x108','g\t0x108\ng\t0x10e',None],'r.src_location':[None]*4}
        text = pradwick.df_to_cfg_text(carried, ["g"], "cortexm")
        self.assertNotIn("8 exact", text)
        self.assertIn("r4 is defined in another loop (subs r4, #1 @bb_0x104)", text)
        self.assertIn("L1  loop  header bb_0x104  latch bb_0x104  depth 1  blocks 1  trips 4 exact", text)
        self.assertIn("L2  loop  header bb_0x108  latch bb_0x108  depth 1  blocks 1  trips ?  reason=", text)

    @unittest.skipUnless(os.environ.get("CORVALENT_BIN") and os.environ.get("CFGTEXT_FIXTURE_DIR"), "needs the build's corvalent")
    def test_blocks_written_by_the_analysis(self):
        elf = os.path.join(os.environ["CFGTEXT_FIXTURE_DIR"], "cfgtext_loops_cm4.elf")
        blocks = os.path.join(self.dir.name, "cm4.blocks.csv")
        subprocess.run([os.environ["CORVALENT_BIN"], "-e", elf, "--blocks", blocks, "-l", "error"], check=True)
        text = pradwick.function_blocks_to_cfg(blocks, "counted", "cortexm")
        self.assertTrue(text.startswith("function: counted (entry: bb_0x"), text)
        self.assertIn("loops: 1 (1 with a derived trip count; max nesting depth 1)", text)
        self.assertIn(", trips=10, iters=10)", text)


if __name__ == "__main__":
    unittest.main()

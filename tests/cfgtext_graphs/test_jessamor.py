"""The jessamor module as an outside service uses it: graphs of a blocks table, their JSON,
the records, the errors, and the warnings delivered to the caller's logger."""
import json
import logging
import math
import os
import sys
import tempfile
import threading
import unittest

import jessamor

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
CALLS = os.path.join(DATA, "calls.csv")
# The blocks table that the analysis program writes for a Cortex-M4 firmware.
FIRMWARE_BLOCKS = os.environ.get("JESSAMOR_FIRMWARE_BLOCKS")


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


class LoggerTest(unittest.TestCase):
    def setUp(self):
        self.logger = logging.getLogger("pevra_service")
        self.logger.setLevel(logging.DEBUG)
        self.logger.propagate = False
        self.collect = Collect()
        self.logger.addHandler(self.collect)

    def tearDown(self):
        self.logger.removeHandler(self.collect)


class GraphsOfATable(LoggerTest):
    def test_graphs_and_json(self):
        graphs = jessamor.function_blocks_to_cfg(CALLS, "", "cortexm")
        self.assertEqual(list(graphs), ["\tabort", "\tf", "\tg", "\tnan"])
        f = graphs["\tf"]
        self.assertIsInstance(f, jessamor.Symbol)
        expected = {
            "blocks": [
                {"from": "0x100", "time": 7.13, "asm": "push {r7, lr}\nbl 0x200\n", "to": ["\tg\t0x200##0"],
                 "is_noreturn": [0], "is_start": 1},
                {"from": "\tg\t0x200##0", "time": 0.0, "asm": "", "to": ["0x104"], "is_noreturn": [0]},
                {"from": "0x104", "time": 2.0, "asm": "bl 0x300\n", "to": ["\tabort\t0x300##1"],
                 "is_noreturn": [1]},
                {"from": "\tabort\t0x300##1", "time": 0.0, "asm": "", "to": ["exit_node"], "is_noreturn": [0]},
                {"from": "0x108", "time": 1.0, "asm": "pop {r7, pc}\n", "to": ["exit_node"], "is_noreturn": [0]},
                {"from": "exit_node"},
            ]
        }
        text = f.to_json()
        self.assertEqual(json.loads(text), expected)
        # The layout is that of Python's own json module.
        self.assertEqual(text, json.dumps(expected, indent=2))
        self.assertEqual(f.final_source_location, "main.c:3:9")
        self.assertEqual(f.source_locations, ["main.c:3:4", "main.c:5:5", "main.c:6:9", "util.h:1:2"])
        self.assertTrue(graphs["\tabort"].is_noreturn)
        self.assertFalse(f.is_noreturn)
        # A NaN cycle cell stays NaN: Python's json reads the bare word back.
        g = json.loads(graphs["\tg"].to_json())
        self.assertTrue(math.isnan(g["blocks"][0]["time"]))
        edges = f.connections_to_networkx_format()
        self.assertEqual(edges[0], ("\tf\t0x100", "\tg\t0x200##0",
                                    {"weight": 7.126, "weight_std": 0.5, "is_noreturn": False}))
        self.assertTrue(math.isnan(edges[2][2]["weight_std"]))

    def test_every_graph_serialises(self):
        # "nan" is one nop whose edge to nowhere is dropped: its graph is its start alone.
        graphs = jessamor.function_blocks_to_cfg(CALLS, "", "cortexm")
        docs = {key: json.loads(graph.to_json()) for key, graph in graphs.items()}
        self.assertEqual(list(docs), ["\tabort", "\tf", "\tg", "\tnan"])
        self.assertEqual(docs["\tnan"], {"blocks": [
            {"from": "0x400", "time": 0.0, "asm": "", "to": [], "is_noreturn": [], "is_start": 1},
            {"from": "exit_node"}]})

    def test_selection_of_functions(self):
        self.assertEqual(list(jessamor.function_blocks_to_cfg(CALLS, "g,f", "cortexm")), ["\tf", "\tg"])
        self.assertEqual(list(jessamor.function_blocks_to_cfg(CALLS, "f, g", "cortexm")), ["\tf"])
        self.assertEqual(jessamor.function_blocks_to_cfg(CALLS, ",", "cortexm"), {})
        self.assertEqual(list(jessamor.function_blocks_to_cfg(CALLS, "nan", "cortexm")), ["\tnan"])

    def test_warnings_reach_the_callers_logger(self):
        jessamor.function_blocks_to_cfg(CALLS, "nan", "cortexm")
        self.assertEqual([r.getMessage() for r in self.collect.records], [
            "Block \tnan\t0x400 links to an unknown target without a branching instruction.\n"
            "Address: 0x400 -> 0x402.\nFull asm: nop\n.",
            "Function nan in  is not linked to exit node.",
        ])
        for r in self.collect.records:
            self.assertEqual(r.name, "pevra_service")
            self.assertEqual(r.levelname, "WARNING")
            self.assertEqual(r.threadName, threading.current_thread().name)
        # The caller's level applies.
        self.collect.records.clear()
        self.logger.setLevel(logging.ERROR)
        jessamor.function_blocks_to_cfg(CALLS, "nan", "cortexm")
        self.assertEqual(self.collect.records, [])

    def test_concurrent_calls_keep_their_own_warnings(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name in ("alpha", "beta"):
                path = os.path.join(tmp, name + ".csv")
                with open(path, "w", newline="") as fh:
                    fh.write("s1.name,r.from_addr,r.to_addr,r.asm,db.block_ids,r.src_location\r\n")
                    for i in range(200):
                        fh.write('%s%d,0x%x,0x%x,"nop\n",,\r\n' % (name, i, 0x1000 + 8 * i, 0x1002 + 8 * i))
                paths.append((name, path))
            errors = []

            def run(name, path):
                try:
                    for _ in range(3):
                        jessamor.function_blocks_to_cfg(path, "", "cortexm")
                except Exception as e:  # reported below
                    errors.append(e)

            threads = [threading.Thread(target=run, args=p, name=p[0]) for p in paths]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertEqual(len(self.collect.records), 2 * 3 * 2 * 200)
            for r in self.collect.records:
                self.assertIn(r.threadName, ("alpha", "beta"))
                self.assertIn("\t" + r.threadName, r.getMessage().replace("Function ", "\t"))


class Failures(unittest.TestCase):
    def test_errors_name_the_file(self):
        missing = os.path.join(DATA, "missing.csv")
        with self.assertRaises(OSError) as ctx:
            jessamor.function_blocks_to_cfg(missing, "", "cortexm")
        self.assertIn(missing, str(ctx.exception))
        with self.assertRaises(ValueError) as ctx:
            jessamor.function_blocks_to_cfg(CALLS, "", "CortexM")
        self.assertEqual(str(ctx.exception), "Unsupported architecture: CortexM. Supported: tricore, aarch64, cortexm")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "t.csv")
            with open(path, "w") as fh:
                fh.write("s1.name,r.from_addr,r.to_addr,r.asm\nf,0x0,0x2,bx lr\n")
            with self.assertRaises(KeyError) as ctx:
                jessamor.function_blocks_to_cfg(path, "", "cortexm")
            self.assertIn("db.block_ids", str(ctx.exception))
            with open(path, "w") as fh:
                fh.write("s1.name,r.from_addr,r.to_addr,r.asm,db.block_ids,r.src_location\nf,zz,0x2,bx lr,,\n")
            with self.assertRaises(ValueError) as ctx:
                jessamor.function_blocks_to_cfg(path, "", "cortexm")
            self.assertIn(path, str(ctx.exception))


class Records(unittest.TestCase):
    def test_worked_example(self):
        s = jessamor.Symbol(symbol_name="f", container="", symbol_short_name="f", neo4j_id=-1.7,
                            source_locations=[])
        self.assertEqual(s.neo4j_id, -1)
        self.assertIsNone(s.final_source_location)
        self.assertIsNone(s.start_node)
        inner, outer = jessamor.EdgeType.INNER, jessamor.EdgeType.OUTER
        s.add_connection(from_block_id="\tf\t0x100", to_block_id="\tf\t0x10c", edge_type=inner, weight=7.126,
                         weight_std=0, asm="cmp r0, #0\nbeq 0x10c", is_noreturn=False)
        s.add_connection("\tf\t0x100", "\tf\t0x104", inner, 7.126, 0, "cmp r0, #0\nbeq 0x10c")
        s.add_connection("\tf\t0x104", "\tg\t0x200##1", inner, 2, 0, "bl 0x200", True)
        s.add_connection("\tg\t0x200##1", "\tf\texit_node", outer, 0, 0, "")
        s.add_connection("\tf\t0x10c", "\tf\texit_node", inner, 1.005, 0, "bx lr")
        with self.assertRaises(AttributeError):
            s.to_json()
        s.update_start_node(start_node=jessamor.StartNode(from_block_id="\tf\t0x100"))
        self.assertEqual(s.start_node.from_block_id, "\tf\t0x100")
        doc = json.loads(s.to_json())
        self.assertEqual([b["from"] for b in doc["blocks"]], ["0x100", "0x104", "\tg\t0x200##1", "0x10c", "exit_node"])
        self.assertEqual([b.get("time") for b in doc["blocks"]], [7.13, 2.0, 0.0, 1.0, None])
        self.assertEqual(list(doc["blocks"][0])[-1], "is_start")
        self.assertEqual(s._process_block_id("\tf\t0x100##3"), "\tf\t0x100##3")
        self.assertEqual(s.connections[2].weight, 2.0)
        self.assertIs(s.connections[2].edge_type, inner)
        self.assertEqual(s.connections[2].asm, "bl 0x200")

    def test_attributes(self):
        # Names, id, no-return mark and source ranges may be rewritten; the edges, the start
        # node and the range chosen when the graph was made may not.
        s = jessamor.Symbol("f", "", "f", -1, ["a.c:3:4"])
        s.add_connection("\tf\t0x100", "\tf\texit_node", jessamor.EdgeType.INNER, 1, 0, "bx lr")
        s.symbol_name, s.container, s.symbol_short_name = "g", "lib", "g_short"
        s.neo4j_id, s.is_noreturn, s.source_locations = 7, True, ["b.c:1:2"]
        self.assertEqual((s.symbol_name, s.container, s.symbol_short_name), ("g", "lib", "g_short"))
        self.assertEqual((s.neo4j_id, s.is_noreturn, s.source_locations), (7, True, ["b.c:1:2"]))
        self.assertEqual(s.final_source_location, "a.c:3:4")
        self.assertTrue(repr(s).startswith("Symbol(\n            container='lib'\n,             symbol_name='g'"))
        # The function's own nodes are recognised by the names it has now.
        self.assertEqual(s._process_block_id("lib\tg\t0x100"), "0x100")
        self.assertEqual(s._process_block_id("\tf\t0x100"), "\tf\t0x100")
        s.source_locations.append("c.c:1:1")  # a copy: the graph keeps its own list
        self.assertEqual(s.source_locations, ["b.c:1:2"])
        with self.assertRaises(TypeError):
            s.neo4j_id = "x"
        for name in ("connections", "start_node", "final_source_location"):
            with self.assertRaises(AttributeError):
                setattr(s, name, None)
        self.assertEqual(len(s.connections), 1)

    def test_enumerations_and_texts(self):
        self.assertEqual(repr(jessamor.EdgeType.INNER), "<EdgeType.INNER: 'inner'>")
        self.assertEqual(jessamor.EdgeType("outer"), jessamor.EdgeType.OUTER)
        self.assertEqual(jessamor.FeatureType.WITH_CHIDLREN, 0)
        self.assertEqual(jessamor.FeatureType.FLAME_GRAPH, 3)
        e = jessamor.BlockEdge("\tf\t0x100", "\tf\t0x104", 7.126, 0.5, jessamor.EdgeType.INNER, "nop")
        self.assertEqual(repr(e), "BlockEdge(\n            edge_type=<EdgeType.INNER: 'inner'>\n,             weight=7.126"
                                  "\n,             weight_std=0.5\n,             from_block_id='\\tf\\t0x100'\n,   "
                                  "          to_block_id='\\tf\\t0x104'\n,             asm='nop'\n,             "
                                  "is_noreturn=False\n)")
        s = jessamor.Symbol("f", "", "f", -1, [])
        self.assertTrue(repr(s).endswith("connections=\n[]\n)"))

    def test_bad_source_location(self):
        for bad in (["a.c:12"], [""], ["a.c:x:1"]):
            with self.assertRaises(ValueError):
                jessamor.Symbol("f", "", "f", -1, bad)
        self.assertEqual(jessamor.Symbol("f", "", "f", -1, ["a.c:10:20", "a.c:5:30"]).final_source_location,
                         "a.c:5:20")


@unittest.skipUnless(FIRMWARE_BLOCKS, "no blocks table of the firmware fixture")
class FirmwareTable(LoggerTest):
    def test_every_function_graph_serialises(self):
        graphs = jessamor.function_blocks_to_cfg(FIRMWARE_BLOCKS, "", "cortexm")
        self.assertGreater(len(graphs), 3)
        for key, graph in graphs.items():
            self.assertTrue(key.startswith("\t"))
            doc = json.loads(graph.to_json())
            blocks = doc["blocks"]
            self.assertEqual(blocks[-1], {"from": "exit_node"})
            self.assertEqual(sum(1 for b in blocks if b.get("is_start") == 1), 1, key)
            self.assertTrue(all(len(b["to"]) == len(b["is_noreturn"]) for b in blocks[:-1]))


if __name__ == "__main__":
    unittest.main(verbosity=2)

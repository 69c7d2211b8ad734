"""The installed package as a user meets it: the three modules come from the environment
pip installed them into, each with its stub and py.typed; `corvalent.process` has the
keyword signature, defaults and parameter docs of the options table, and its stub agrees."""
import ast
import importlib
import inspect
import os
import sys
import unittest

import corvalent
import jessamor
import pradwick

MODULES = (corvalent, pradwick, jessamor)


def stub_of(module):
    return os.path.join(os.path.dirname(module.__file__), "__init__.pyi")


class Installed(unittest.TestCase):
    def test_modules_are_the_installed_packages(self):
        for module in MODULES:
            folder = os.path.dirname(module.__file__)
            self.assertTrue(module.__file__.startswith(sys.prefix + os.sep), module.__file__)
            self.assertEqual(os.path.basename(folder), module.__name__)
            self.assertTrue(os.path.isfile(os.path.join(folder, "py.typed")), folder)
            with open(stub_of(module)) as fh:
                ast.parse(fh.read())

    def test_process_signature_keywords_defaults_and_docs(self):
        signature = inspect.signature(corvalent.process)
        parameters = signature.parameters
        self.assertEqual(next(iter(parameters)), "elf_file_path")
        self.assertIs(parameters["elf_file_path"].default, inspect.Parameter.empty)
        expected = {"blocks_file_path": "", "use_angr": None, "resolve_indirect_jumps": True,
                    "indirect_jumps_timeout": -1, "log": None, "scope_functions": None, "compare_verbose": False}
        for name, default in expected.items():
            self.assertEqual(parameters[name].default, default, name)
            self.assertIs(type(parameters[name].default), type(default), name)
        for name, p in parameters.items():
            self.assertEqual(p.kind, inspect.Parameter.POSITIONAL_OR_KEYWORD, name)
            # Every parameter is named and described in the docstring.
            at = corvalent.process.__doc__.find("\n" + name + " : ")
            self.assertGreaterEqual(at, 0, name)
            description = corvalent.process.__doc__[at:].split("\n")[2]
            self.assertTrue(description.startswith("    ") and description.strip(), (name, description))
        # The signature binds as Python binds a call.
        with self.assertRaises(TypeError):
            signature.bind(blocks_file_path="b.csv")

    def test_stub_agrees_with_the_module(self):
        with open(stub_of(corvalent)) as fh:
            tree = ast.parse(fh.read())
        stub = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "process")
        names = [a.arg for a in stub.args.args]
        defaults = [ast.literal_eval(d) for d in stub.args.defaults]
        runtime = inspect.signature(corvalent.process).parameters
        self.assertEqual(names, list(runtime))
        self.assertEqual(defaults, [p.default for p in runtime.values() if p.default is not inspect.Parameter.empty])
        for module in (pradwick, jessamor):
            with open(stub_of(module)) as fh:
                declared = {n.name for n in ast.parse(fh.read()).body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
            public = {n for n in dir(module) if not n.startswith("_") and callable(getattr(module, n))}
            self.assertEqual(declared, public, module.__name__)

    def test_jessamor_names_its_parameters(self):
        docs = [jessamor.BlockEdge.__init__.__doc__, jessamor.Symbol.__init__.__doc__,
                jessamor.Symbol.add_connection.__doc__, jessamor.function_blocks_to_cfg.__doc__]
        for doc in docs:
            self.assertNotIn("handle", doc)
            self.assertNotIn("arg0", doc)
        self.assertIn("weight_std: object", jessamor.BlockEdge.__init__.__doc__)
        self.assertIn("blocks_path: str", jessamor.function_blocks_to_cfg.__doc__)

    def test_modules_import_again(self):
        for module in MODULES:
            self.assertIs(importlib.import_module(module.__name__), module)


if __name__ == "__main__":
    unittest.main(verbosity=2)

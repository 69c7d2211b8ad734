// Python module corvalent: the main analysis entry `process` for Python callers, with the
// keyword arguments of the analysis and the failure type `CorvalentException`.
//
// A run releases the GIL; its log records go to the logger the caller passes as `log`
// (else the logger "slicer"), delivered on the calling thread while the run goes on.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <array>
#include <string_view>

#include "driver/process.h"
#include "core/options.h"
#include "log_bridge.h"
#include "support/errors.h"

namespace py = pybind11;

namespace {

// The parameters of `process`, in their order (they may also be given by position).
constexpr std::array<std::string_view, 30> kParameters = {
    "elf_file_path",    "elf_debug_file_path",   "comparing_elf_file_path", "comparing_elf_debug_file_path",
    "compare_out",      "compare_verbose",       "output_file_path",        "blocks_file_path",
    "out_sym_map_file", "out_vars_file",         "out_plot_file",           "out_elfinfo_file",
    "out_asm_file",     "dump_cfg",              "cfg_dir",                 "deps_info_file",
    "use_angr",         "allow_stripped",        "include_unknown",         "filter_functions",
    "architecture",     "map_test_to_symbol",    "slice_to_cfg",            "compress_out_csv",
    "scope_functions",  "show_progress",         "resolve_indirect_jumps",  "indirect_jumps_timeout",
    "log",              "caller_demangles",
};

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

[[noreturn]] void wrong_type(std::string_view name, std::string_view expected, py::handle value) {
  throw py::type_error("process() argument '" + std::string(name) + "' must be " + std::string(expected) + ", not " +
                       type_name(value));
}

std::string text_of(std::string_view name, py::handle value) {
  if (!py::isinstance<py::str>(value)) wrong_type(name, "str", value);
  return value.cast<std::string>();
}

bool flag_of(std::string_view name, py::handle value) {
  if (!py::isinstance<py::bool_>(value)) wrong_type(name, "bool", value);
  return value.cast<bool>();
}

// The arguments of one call as the run's options, and the Python logger of the run.
struct Call {
  corvalent::ProcessOptions options;
  py::object logger;
};

Call parse_arguments(const py::args& args, const py::kwargs& kwargs) {
  if (args.size() > kParameters.size())
    throw py::type_error("process() takes at most " + std::to_string(kParameters.size()) + " arguments (" +
                         std::to_string(args.size()) + " given)");
  std::array<py::object, kParameters.size()> given;
  for (size_t i = 0; i < args.size(); ++i) given[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::cast<std::string>(key);
    size_t index = 0;
    while (index < kParameters.size() && kParameters[index] != name) ++index;
    if (index == kParameters.size())
      throw py::type_error("process() got an unexpected keyword argument '" + name + "'");
    if (given[index]) throw py::type_error("process() got multiple values for argument '" + name + "'");
    given[index] = py::reinterpret_borrow<py::object>(value);
  }
  if (!given[0]) throw py::type_error("process() missing 1 required argument: 'elf_file_path'");

  Call call;
  corvalent::ProcessOptions& o = call.options;
  corvalent::AnalyserOptions& a = o.analyser;
  for (size_t i = 0; i < kParameters.size(); ++i) {
    if (!given[i]) continue;
    const std::string_view name = kParameters[i];
    const py::handle v = given[i];
    if (name == "elf_file_path") a.elf_file_path = text_of(name, v);
    else if (name == "elf_debug_file_path") a.elf_debug_file_path = text_of(name, v);
    else if (name == "comparing_elf_file_path") o.comparing_elf_file_path = text_of(name, v);
    else if (name == "comparing_elf_debug_file_path") o.comparing_elf_debug_file_path = text_of(name, v);
    else if (name == "compare_out") o.compare_out = text_of(name, v);
    else if (name == "compare_verbose") o.compare_verbose = flag_of(name, v);
    else if (name == "output_file_path") o.output_file_path = text_of(name, v);
    else if (name == "blocks_file_path") o.blocks_file_path = text_of(name, v);
    else if (name == "out_sym_map_file") o.out_sym_map_file = text_of(name, v);
    else if (name == "out_vars_file") o.out_vars_file = text_of(name, v);
    else if (name == "out_plot_file") o.out_plot_file = text_of(name, v);
    else if (name == "out_elfinfo_file") o.out_elfinfo_file = text_of(name, v);
    else if (name == "out_asm_file") a.out_asm_file = text_of(name, v);
    else if (name == "dump_cfg") a.dump_cfg = flag_of(name, v);
    else if (name == "cfg_dir") a.cfg_dir = text_of(name, v);
    else if (name == "deps_info_file") o.deps_info_file = text_of(name, v);
    else if (name == "use_angr") {
      if (!v.is_none()) a.use_angr = flag_of(name, v);
    } else if (name == "allow_stripped") a.allow_stripped = flag_of(name, v);
    else if (name == "include_unknown") a.include_unknown = flag_of(name, v);
    else if (name == "filter_functions") a.filter_functions = flag_of(name, v);
    else if (name == "architecture") a.provided_architecture = text_of(name, v);
    else if (name == "map_test_to_symbol") o.map_test_to_symbol = text_of(name, v);
    else if (name == "slice_to_cfg") o.slice_to_cfg = text_of(name, v);
    else if (name == "compress_out_csv") a.compress_out_csv = flag_of(name, v);
    else if (name == "scope_functions") {
      if (v.is_none()) continue;
      if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v) && !py::isinstance<py::set>(v))
        wrong_type(name, "a list of str or None", v);
      std::vector<std::string> names;
      for (py::handle item : v) names.push_back(text_of(name, item));
      a.scope_functions = std::move(names);
    } else if (name == "show_progress") a.show_progress = flag_of(name, v);
    else if (name == "resolve_indirect_jumps") a.resolve_indirect_jumps = flag_of(name, v);
    else if (name == "indirect_jumps_timeout") {
      if (py::isinstance<py::bool_>(v) || !py::isinstance<py::int_>(v)) wrong_type(name, "int", v);
      a.indirect_jumps_timeout = v.cast<int>();
    } else if (name == "log") {
      if (!v.is_none()) {
        if (!py::hasattr(v, "handle") || !py::hasattr(v, "getEffectiveLevel")) wrong_type(name, "a logging.Logger", v);
        call.logger = py::reinterpret_borrow<py::object>(v);
      }
    } else if (name == "caller_demangles") a.caller_demangles = flag_of(name, v);
  }
  if (!call.logger) call.logger = py::module_::import("logging").attr("getLogger")("slicer");
  return call;
}

const char* const kExceptionSource = R"(
class CorvalentException(Exception):
    """A failure of the analysis that a user is meant to see: `error_code` (a CorvalentError,
    whose value is the exit status of the analysis program) and `message`."""

    def __init__(self, error_code, message):
        super().__init__(error_code, message)
        self.error_code = error_code
        self.message = message

    def __str__(self):
        return self.message
)";

}  // namespace

PYBIND11_MODULE(corvalent, m) {
  m.doc() = "The main analysis of one ELF (or a binary diff, or test impact mapping) for Python callers.";

  using corvalent::CorvalentError;
  py::list codes;
  for (CorvalentError code :
       {CorvalentError::UNDEFINED_ERROR, CorvalentError::INTERNAL_ERROR, CorvalentError::BAD_INPUT_ERROR,
        CorvalentError::UNSUPPORTED_FEATURE_ERROR, CorvalentError::IO_ERROR_ON_OUTPUT_FILE, CorvalentError::ELF_STRIPPED,
        CorvalentError::MEM_LIMIT_EXCEEDED})
    codes.append(py::make_tuple(corvalent::to_string(code), static_cast<int>(code)));
  m.attr("CorvalentError") =
      py::module_::import("enum").attr("IntEnum")("CorvalentError", codes, py::arg("module") = "corvalent");
  py::exec(kExceptionSource, m.attr("__dict__"));

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const corvalent::CorvalentException& e) {
      py::module_ module = py::module_::import("corvalent");
      py::object error_code = module.attr("CorvalentError")(static_cast<int>(e.error_code));
      py::object exception = module.attr("CorvalentException")(error_code, e.message);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    }
  });

  m.def(
      "process",
      [](const py::args& args, const py::kwargs& kwargs) {
        Call call = parse_arguments(args, kwargs);
        pybridge::run_with_python_logging(call.logger, [&](logging::Logger& log) {
          call.options.log = &log;
          corvalent::process(call.options);
        });
      },
      "process(elf_file_path, *, elf_debug_file_path='', comparing_elf_file_path='', ..., log=None, ...)\n\n"
      "Runs the analysis with the keyword arguments of the analysis entry: the single-ELF analysis\n"
      "writes each output whose path is given (blocks_file_path, output_file_path, out_sym_map_file,\n"
      "out_vars_file, out_plot_file, out_elfinfo_file, out_asm_file); a comparing ELF selects the binary\n"
      "diff, map_test_to_symbol the test impact mapping. The GIL is released during the run; its log\n"
      "records go to `log` (default: the logger 'slicer'). A failure meant for the user raises\n"
      "CorvalentException with its error_code and message.");
}

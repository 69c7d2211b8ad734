// Python module corvalent: the main analysis entry `process` for Python callers, with the
// keyword arguments of the analysis and the failure type `CorvalentException`.
//
// A run releases the GIL; its log records go to the logger the caller passes as `log`
// (else the logger "slicer"), delivered on the calling thread while the run goes on.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/process.h"
#include "core/analysis_options.h"
#include "core/options.h"
#include "log_bridge.h"
#include "support/errors.h"

namespace py = pybind11;

namespace {

using corvalent::OptionKind;
using corvalent::option_field;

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

// The parameters of `process` are the rows of the analysis options, in their order (they
// may also be given by position).
Call parse_arguments(const py::args& args, const py::kwargs& kwargs) {
  const std::span<const corvalent::AnalysisOption> parameters = corvalent::analysis_options();
  if (args.size() > parameters.size())
    throw py::type_error("process() takes at most " + std::to_string(parameters.size()) + " arguments (" +
                         std::to_string(args.size()) + " given)");
  std::vector<py::object> given(parameters.size());
  for (size_t i = 0; i < args.size(); ++i) given[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::cast<std::string>(key);
    size_t index = 0;
    while (index < parameters.size() && parameters[index].name != name) ++index;
    if (index == parameters.size())
      throw py::type_error("process() got an unexpected keyword argument '" + name + "'");
    if (given[index]) throw py::type_error("process() got multiple values for argument '" + name + "'");
    given[index] = py::reinterpret_borrow<py::object>(value);
  }
  if (!given[0]) throw py::type_error("process() missing 1 required argument: 'elf_file_path'");

  Call call;
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (!given[i]) continue;
    const corvalent::AnalysisOption& option = parameters[i];
    const std::string_view name = option.name;
    const py::handle v = given[i];
    switch (option.kind) {
      case OptionKind::text: option_field<std::string>(option, call.options) = text_of(name, v); break;
      case OptionKind::flag:
      case OptionKind::toggle: option_field<bool>(option, call.options) = flag_of(name, v); break;
      case OptionKind::tristate:
        if (!v.is_none()) option_field<std::optional<bool>>(option, call.options) = flag_of(name, v);
        break;
      case OptionKind::integer:
        if (py::isinstance<py::bool_>(v) || !py::isinstance<py::int_>(v)) wrong_type(name, "int", v);
        option_field<int>(option, call.options) = v.cast<int>();
        break;
      case OptionKind::text_list: {
        if (v.is_none()) break;
        if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v) && !py::isinstance<py::set>(v))
          wrong_type(name, "a list of str or None", v);
        std::vector<std::string> names;
        for (py::handle item : v) names.push_back(text_of(name, item));
        option_field<std::optional<std::vector<std::string>>>(option, call.options) = std::move(names);
        break;
      }
      case OptionKind::logger:
        // The run's logger is made from the Python one when the run starts.
        if (!v.is_none()) {
          if (!py::hasattr(v, "handle") || !py::hasattr(v, "getEffectiveLevel"))
            wrong_type(name, "a logging.Logger", v);
          call.logger = py::reinterpret_borrow<py::object>(v);
        }
        break;
    }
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

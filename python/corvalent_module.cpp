// Python module corvalent: the main analysis entry `process` for Python callers, with the
// keyword arguments of the analysis and the failure type `CorvalentException`.
//
// A run releases the GIL; its log records go to the logger the caller passes as `log`
// (else the logger "slicer"), delivered on the calling thread while the run goes on. The
// parameters of `process` (names, defaults, docstring) are the rows of the options table.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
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

// Gives the bare class name without its module, as Python's own argument errors do: None yields
// NoneType.
std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// Never returns, so the callers use it as a guard and cast straight after it. An int given for a
// text row named x reads: process() argument 'x' must be str, not int.
[[noreturn]] void wrong_type(std::string_view name, std::string_view expected, py::handle value) {
  throw py::type_error("process() argument '" + std::string(name) + "' must be " + std::string(expected) + ", not " +
                       type_name(value));
}

// The check comes before the cast because pybind11's string conversion would also take bytes. None
// is refused too, so a caller who wants the default leaves the argument out.
std::string text_of(std::string_view name, py::handle value) {
  if (!py::isinstance<py::str>(value)) wrong_type(name, "str", value);
  return value.cast<std::string>();
}

// Takes only True and False. The bare cast would also turn None into false and accept objects that
// merely have a truth value, so 0 and 1 are stopped here with a TypeError.
bool flag_of(std::string_view name, py::handle value) {
  if (!py::isinstance<py::bool_>(value)) wrong_type(name, "bool", value);
  return value.cast<bool>();
}

// What a parameter means, for the docstring: the row's help on the command line, else the
// words below for the rows that only Python callers set.
std::string description(const corvalent::AnalysisOption& option) {
  // A row with help for both programs shows the slicer wording, since the first text that is not
  // empty wins.
  if (!option.slicer.help.empty()) return std::string(option.slicer.help);
  if (!option.brenna.help.empty()) return std::string(option.brenna.help);
  static const std::pair<std::string_view, std::string_view> own[] = {
      {"scope_functions", "Names of the functions to analyse (with what they call); None for every function."},
      {"show_progress", "Show the progress of the run."},
      {"log", "The logging.Logger that receives the run's records; None for the logger 'slicer'."},
      {"caller_demangles", "The caller demangles symbol names itself: the run keeps them as the ELF spells them."},
  };
  for (const auto& [name, text] : own)
    if (name == option.name) return std::string(text);
  // The docstring is built while the module loads, so a new row with neither help nor an entry in
  // the table above makes the import fail instead of leaving a parameter undocumented.
  throw std::logic_error("the analysis option " + std::string(option.name) + " has no description");
}

// The parameter's annotation and its default: the field's value in a default-made record.
std::pair<const char*, py::object> annotation_and_default(const corvalent::AnalysisOption& option) {
  // parse_arguments starts from the same kind of default-made record, so the defaults shown in the
  // signature are the values a run gets when the argument is left out.
  corvalent::ProcessOptions defaults;
  switch (option.kind) {
    case OptionKind::text: return {"str", py::str(option_field<std::string>(option, defaults))};
    case OptionKind::flag:
    case OptionKind::toggle: return {"bool", py::bool_(option_field<bool>(option, defaults))};
    // An unset tristate is shown as None, and parse_arguments in turn treats None as leaving the
    // field alone. The casts to py::object give both branches of the conditional one type.
    case OptionKind::tristate: {
      const std::optional<bool> value = option_field<std::optional<bool>>(option, defaults);
      return {"Optional[bool]", value ? py::object(py::bool_(*value)) : py::object(py::none())};
    }
    case OptionKind::integer: return {"int", py::int_(option_field<int>(option, defaults))};
    case OptionKind::text_list: return {"Optional[list[str]]", py::none()};
    case OptionKind::logger: return {"Optional[logging.Logger]", py::none()};
  }
  // The switch has no default label; a kind without a case ends up here, and so fails at import,
  // when the signature is built.
  throw std::logic_error("unknown option kind");
}

// The arguments of one call as the run's options, and the Python logger of the run.
struct Call {
  // Begins with the default of every field; parse_arguments overwrites only what the caller gave.
  // The log and the stop token are filled in later, when the run starts.
  corvalent::ProcessOptions options;
  // An owned reference, never null once parse_arguments has returned.
  py::object logger;
};

// The parameters of `process` are the rows of the analysis options, in their order (they
// may also be given by position).
Call parse_arguments(const py::args& args, const py::kwargs& kwargs) {
  // The order of the rows is the positional order of the Python call, so moving a row or inserting
  // one in the middle changes the meaning of existing positional calls.
  const std::span<const corvalent::AnalysisOption> parameters = corvalent::analysis_options();
  if (args.size() > parameters.size())
    throw py::type_error("process() takes at most " + std::to_string(parameters.size()) + " arguments (" +
                         std::to_string(args.size()) + " given)");
  // A null object marks an argument that was not given. That differs from an explicit None, which
  // is a real object and goes through the checks of its kind.
  std::vector<py::object> given(parameters.size());
  for (size_t i = 0; i < args.size(); ++i) given[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::cast<std::string>(key);
    size_t index = 0;
    while (index < parameters.size() && parameters[index].name != name) ++index;
    if (index == parameters.size())
      throw py::type_error("process() got an unexpected keyword argument '" + name + "'");
    // Python itself refuses a repeated keyword, so this catches a keyword that names a slot
    // already filled by position: process('a.elf', elf_file_path='b.elf') finds given[0] set.
    if (given[index]) throw py::type_error("process() got multiple values for argument '" + name + "'");
    given[index] = py::reinterpret_borrow<py::object>(value);
  }
  // The required parameter is found by position here and by name where the signature is built, so
  // elf_file_path has to stay the first row.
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
        // None keeps the field's default rather than clearing it.
        if (!v.is_none()) option_field<std::optional<bool>>(option, call.options) = flag_of(name, v);
        break;
      case OptionKind::integer:
        // In Python bool is a subclass of int, so without the first test True would pass as 1. A
        // number too large for a C++ int makes the cast below throw rather than wrap.
        if (py::isinstance<py::bool_>(v) || !py::isinstance<py::int_>(v)) wrong_type(name, "int", v);
        option_field<int>(option, call.options) = v.cast<int>();
        break;
      case OptionKind::text_list: {
        // None leaves the field at its default, while an empty list stores a list with no names;
        // the run can tell the two apart.
        if (v.is_none()) break;
        // A plain str is refused on purpose of this test: it can be iterated too, and 'main' would
        // become the four names m, a, i and n.
        if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v) && !py::isinstance<py::set>(v))
          wrong_type(name, "a list of str or None", v);
        std::vector<std::string> names;
        // Each item is checked under the parameter's own name, so ['main', 3] is reported as must
        // be str, not int. The order of names from a set is not fixed.
        for (py::handle item : v) names.push_back(text_of(name, item));
        option_field<std::optional<std::vector<std::string>>>(option, call.options) = std::move(names);
        break;
      }
      case OptionKind::logger:
        // The run's logger is made from the Python one when the run starts.
        if (!v.is_none()) {
          // Judged by two attributes and not by class, so an object that behaves like a logger
          // passes without deriving from logging.Logger.
          if (!py::hasattr(v, "handle") || !py::hasattr(v, "getEffectiveLevel"))
            wrong_type(name, "a logging.Logger", v);
          call.logger = py::reinterpret_borrow<py::object>(v);
        }
        break;
    }
  }
  // Comes after the loop so that a missing log and an explicit None take the same path. getLogger
  // gives the same object for the same name, so handlers the caller put on it apply.
  if (!call.logger) call.logger = py::module_::import("logging").attr("getLogger")("slicer");
  return call;
}

// Run once at import inside the module's dictionary, where the classes find CorvalentError and
// __name__ when they are used. InputNotFoundError has two bases, so a caller may catch either; it
// initialises only the FileNotFoundError side and sets error_code and message itself, which keeps
// errno and filename filled.
const char* const kModuleSource = R"(
import errno as _errno
import inspect as _inspect
import os as _os


class CorvalentException(Exception):
    """A failure of the analysis that a user is meant to see: `error_code` (a CorvalentError,
    whose value is the exit status of the analysis program) and `message`."""

    def __init__(self, error_code, message):
        super().__init__(error_code, message)
        self.error_code = error_code
        self.message = message

    def __str__(self):
        return self.message


class InputNotFoundError(CorvalentException, FileNotFoundError):
    """An input file that does not exist: a FileNotFoundError with its `filename`, and a
    CorvalentException with the error code BAD_INPUT_ERROR."""

    def __init__(self, filename):
        FileNotFoundError.__init__(self, _errno.ENOENT, _os.strerror(_errno.ENOENT), filename)
        self.error_code = CorvalentError.BAD_INPUT_ERROR
        self.message = FileNotFoundError.__str__(self)

    def __str__(self):
        return self.message


def _with_signature(impl, parameters, doc):
    """`impl` as a Python function whose signature inspect and help() read: one row
    (name, default, annotation, required) per parameter; a required one has no default.
    A pybind11 function shows none: its parameters here come from the options table."""
    def process(*args, **kwargs):
        return impl(*args, **kwargs)

    process.__signature__ = _inspect.Signature(
        [_inspect.Parameter(name, _inspect.Parameter.POSITIONAL_OR_KEYWORD,
                            default=_inspect.Parameter.empty if required else default, annotation=annotation)
         for name, default, annotation, required in parameters],
        return_annotation=None)
    process.__doc__ = doc
    process.__module__ = __name__
    return process
)";

}  // namespace

// The steps build on one another: the enumeration, then the Python source, then the table-driven
// signature, which needs _with_signature from that source. An exception at any step makes the
// import fail.
PYBIND11_MODULE(corvalent, m) {
  m.doc() = "The main analysis of one ELF (or a binary diff, or test impact mapping) for Python callers.";

  using corvalent::CorvalentError;
  // The translator below looks members up by number, so a code that the library can throw needs
  // its entry in this list.
  py::list codes;
  for (CorvalentError code :
       {CorvalentError::UNDEFINED_ERROR, CorvalentError::INTERNAL_ERROR, CorvalentError::BAD_INPUT_ERROR,
        CorvalentError::UNSUPPORTED_FEATURE_ERROR, CorvalentError::IO_ERROR_ON_OUTPUT_FILE, CorvalentError::ELF_STRIPPED,
        CorvalentError::MEM_LIMIT_EXCEEDED})
    codes.append(py::make_tuple(corvalent::to_string(code), static_cast<int>(code)));
  // IntEnum members compare equal to plain integers. The module argument sets the class's
  // __module__; otherwise enum would have to work it out from the calling frame.
  m.attr("CorvalentError") =
      py::module_::import("enum").attr("IntEnum")("CorvalentError", codes, py::arg("module") = "corvalent");
  py::exec(kModuleSource, m.attr("__dict__"));

  // pybind11 takes the translator as a plain function pointer, so the lambda can capture nothing
  // and fetches the module by import, which returns the one already loaded. An exception that
  // neither handler matches leaves the lambda and passes to the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const corvalent::MissingInput& e) {
      py::object exception = py::module_::import("corvalent").attr("InputNotFoundError")(e.path);
      // The exception instance is already built, so its own type is passed with it and Python
      // keeps it as it is, attributes included. Python takes its own reference, so the local
      // object may go.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    } catch (const corvalent::CorvalentException& e) {
      py::module_ module = py::module_::import("corvalent");
      // Calling the enumeration with a number gives the member for it, so Python code can compare
      // error_code by name or by number.
      py::object error_code = module.attr("CorvalentError")(static_cast<int>(e.error_code));
      py::object exception = module.attr("CorvalentException")(error_code, e.message);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    }
  });

  // Accepts anything, leaving names, counts and types to parse_arguments. That reads Python
  // objects and so runs before the analysis starts; a wrong argument raises TypeError without any
  // run.
  py::cpp_function run(
      [](const py::args& args, const py::kwargs& kwargs) {
        Call call = parse_arguments(args, kwargs);
        pybridge::run_with_python_logging(call.logger, [&](logging::Logger& log, std::stop_token stop) {
          // The logger and the stop token exist only once the bridge calls back, so they are put
          // into the options here and not during parsing.
          call.options.log = &log;
          call.options.analyser.stop = stop;
          corvalent::process(call.options);
        });
      },
      py::name("process"));
  // The public `process`: the same call, with the rows of the options table as its
  // parameters, defaults and docstring, so that inspect.signature and help() show them.
  py::list parameters;
  std::string doc =
      "Runs the analysis of one ELF: the single-ELF analysis writes each output whose path is given\n"
      "(blocks_file_path, output_file_path, out_sym_map_file, out_vars_file, out_plot_file,\n"
      "out_elfinfo_file, out_asm_file); a comparing ELF selects the binary diff, map_test_to_symbol the\n"
      "test impact mapping. Every parameter may be given by keyword or by position.\n\n"
      "The GIL is released during the run and its log records go to `log`. Ctrl-C (SIGINT) cancels the\n"
      "run and raises KeyboardInterrupt. A failure meant for the user raises CorvalentException with its\n"
      "error_code and message; an ELF that does not exist raises InputNotFoundError, a\n"
      "FileNotFoundError (and CorvalentException) naming it in `filename`.\n\nParameters\n----------\n";
  for (const corvalent::AnalysisOption& option : corvalent::analysis_options()) {
    // Must agree with the check of given[0] in parse_arguments.
    const bool required = option.name == "elf_file_path";
    auto [annotation, value] = annotation_and_default(option);
    // The default is passed even for the required row; _with_signature drops it when required is
    // true.
    parameters.append(py::make_tuple(std::string(option.name), value, annotation, required));
    // A flag row that defaults to false reads name : bool, default False, with its description
    // indented on the next line. repr puts quotes round text, so an empty default stays visible.
    doc += std::string(option.name) + " : " + annotation +
           (required ? std::string() : ", default " + py::repr(value).cast<std::string>()) + "\n    " +
           description(option) + "\n";
  }
  // Callers get the Python wrapper, which forwards everything to run; the annotations it shows are
  // strings, not type objects.
  m.attr("process") = m.attr("_with_signature")(run, parameters, doc);
}

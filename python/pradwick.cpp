// Python module pradwick: the annotated CFG text of chosen functions of a blocks table,
// for an outside service. The work runs without the GIL, so calls for different tables may
// run in parallel threads.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>

#include "cfgtext/pradwick.h"

namespace py = pybind11;

namespace {

// Turns Python arguments into C++ values and hands them to the library, either as a file path or
// as a table copied cell by cell out of Python. Each entry point parses the architecture first, so
// a bad name fails before any file or table is touched. The GIL is held while Python objects are
// read and given up just for the library call, which works on C++ data alone. Library exceptions
// then pass through the translator registered with the module, which picks the Python exception
// type.
const char* const kColumns[] = {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr",
                                "r.asm",   "db.block_ids", "r.src_location"};

// A cell of a pandas column or a plain list: None and NaN are missing, text is kept, any
// other value is read in its printed form.
std::optional<std::string> cell_text(const py::handle& value) {
  if (value.is_none()) return std::nullopt;
  if (py::isinstance<py::str>(value)) {
    std::string text = value.cast<std::string>();
    // Empty text counts as missing too, just like None.
    return text.empty() ? std::nullopt : std::optional(text);
  }
  if (py::isinstance<py::float_>(value) && std::isnan(value.cast<double>())) return std::nullopt;
  // An integer cell 4096 becomes "4096", in decimal, and a float cell 4096.0 becomes "4096.0".
  return py::str(value).cast<std::string>();
}

std::vector<std::optional<std::string>> column_cells(const py::object& work, const char* name) {
  py::object column = work[py::str(name)];  // KeyError for a column the table lacks
  // A pandas column's tolist gives plain Python values; anything without that method is copied by
  // iterating over it.
  py::object values = py::hasattr(column, "tolist") ? column.attr("tolist")() : py::list(column);
  std::vector<std::optional<std::string>> out;
  for (const auto& v : values) out.push_back(cell_text(v));
  return out;
}

std::string df_to_cfg_text(const py::object& work, const py::object& functions, const std::string& arch_name) {
  // The name is read before anything else is looked at.
  const pradwick::Architecture arch = pradwick::parse_arch(arch_name);
  std::vector<std::string> header{"r.from_addr"};
  std::vector<std::vector<std::optional<std::string>>> columns;
  columns.push_back(column_cells(work, "r.from_addr"));
  // A str is iterable too: without this check "main" would be taken as the four names m, a, i and
  // n.
  if (py::isinstance<py::str>(functions))
    throw py::type_error("functions must be a list of names, or None for every function");
  // None leaves this unset, while an empty list gives a set but empty vector, so the library can
  // tell the two apart.
  std::optional<std::vector<std::string>> names;
  if (!functions.is_none()) {
    names.emplace();
    for (const auto& n : functions) names->push_back(py::str(n).cast<std::string>());
  }
  for (const char* name : kColumns) {
    // Already read as column 0, ahead of the check on `functions`. Header and column grow
    // together, so header[i] names columns[i].
    if (std::string_view(name) == "r.from_addr") continue;
    columns.push_back(column_cells(work, name));
    header.emplace_back(name);
  }
  // The row loop indexes every column up to this count, so a shorter column would be read past its
  // end.
  const size_t rows = columns[0].size();
  for (const auto& c : columns)
    if (c.size() != rows) throw py::value_error("the columns of the table differ in length");
  pradwick::Table table(std::move(header));
  for (size_t r = 0; r < rows; ++r) {
    pradwick::Table::Row row;
    row.reserve(columns.size());
    // The cells are C++ copies, so moving them out leaves the caller's table as it was; `columns`
    // is not read again.
    for (auto& c : columns) row.push_back(std::move(c[r]));
    table.add_row(std::move(row));
  }
  // No Python object may be used from here on. Leaving the scope, by return or exception, takes
  // the GIL back before pybind11 builds the result or the error.
  py::gil_scoped_release release;
  return pradwick::df_to_cfg_text(table, names, arch);
}

}  // namespace

PYBIND11_MODULE(pradwick, m) {
  m.doc() =
      "Annotated control-flow text of functions of a blocks table (the blocks CSV the main analysis writes): "
      "blocks, labelled edges, loops with their nesting and trip counts or the reason none is derivable.\n\n"
      "Built against the Python of the build machine: a service that runs another Python version "
      "rebuilds the module against that version's headers.";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception that matches neither catch leaves the lambda, and pybind11 tries its other
      // translators.
      if (p) std::rethrow_exception(p);
    } catch (const pradwick::MissingColumn& e) {
      PyErr_SetString(PyExc_KeyError, e.what());
    } catch (const pradwick::FileError& e) {
      PyErr_SetString(e.not_found ? PyExc_FileNotFoundError : PyExc_OSError, e.what());
    }
  });
  m.def(
      "function_blocks_to_cfg",
      [](const std::string& blocks_path, const std::optional<std::string>& functions, const std::string& architecture) {
        const pradwick::Architecture arch = pradwick::parse_arch(architecture);
        // The path and names are already C++ strings here, so the file can be read and rendered
        // without the GIL.
        py::gil_scoped_release release;
        return pradwick::function_blocks_to_cfg(blocks_path, functions, arch);
      },
      py::arg("blocks_path"), py::arg("functions"), py::arg("architecture"),
      "The CFG text of the functions named in `functions` (names joined by ',', trimmed; empty pieces are "
      "dropped, and an empty or None text renders every function), in table order, for the architecture "
      "'cortexm' (or 'armcortexm'), 'aarch64' or 'tricore'. A requested name the table lacks gives a notice in the text. "
      "Raises ValueError for an unknown architecture or a start address that is not hexadecimal, KeyError for "
      "a missing column, OSError (FileNotFoundError) for a file that cannot be read. The blocks file may be "
      "gzip-compressed ('.gz').");
  m.def("df_to_cfg_text", &df_to_cfg_text, py::arg("work"), py::arg("functions") = py::none(),
        py::arg("arch") = "cortexm",
        "The same text for a table in memory: a pandas DataFrame or a dict of column lists. `functions` is a list "
        "of names or None for every function; names are compared untrimmed. Raises TypeError for a single text, "
        "ValueError for an empty list. Unlike pandas' own reading, only None and NaN cells count as missing. "
        "The table is not changed.");
}

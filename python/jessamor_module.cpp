// Python module jessamor: per-function block graphs with cycle weights for an outside
// service. The service calls function_blocks_to_cfg and serialises each graph with
// Symbol.to_json; the warnings of a call go to the Python logger "pevra_service".
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "cfgtext/jessamor.h"
#include "cfgtext/jessamor_graphs.h"
#include "log_bridge.h"

namespace py = pybind11;
using namespace jessamor;

namespace {

// The Python enumerations, made once when the module is loaded and kept for its lifetime.
py::object* edge_type_class = nullptr;

// Looks the member up by its name, so edge_type_name has to return exactly the member names given
// to the enumeration at load, INNER and OUTER; another text would raise AttributeError.
py::object edge_type_member(EdgeType type) { return edge_type_class->attr(std::string(edge_type_name(type)).c_str()); }

// Only real members pass; the plain text 'inner' is a TypeError. After that check the value can
// only be inner or outer, which is why everything else maps to OUTER. A third member would need
// its own case here.
EdgeType edge_type_of(py::handle value) {
  if (!py::isinstance(value, *edge_type_class)) throw py::type_error("edge_type must be an EdgeType member");
  return value.attr("value").cast<std::string>() == "inner" ? EdgeType::INNER : EdgeType::OUTER;
}

// Takes int and float, so 3 becomes 3.0. bool is a subclass of int in Python and has to be ruled
// out first, or True would count as a weight of 1.
double number_of(py::handle value, const char* name) {
  if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)))
    throw py::type_error(std::string(name) + " must be a number");
  return value.cast<double>();
}

// A float goes through Python's int(), which cuts towards zero: 7.9 gives 7 and -7.9 gives -7,
// while nan and infinity raise. Without this step pybind11 would refuse floats for an integer. A
// value beyond the range of long long makes the cast throw.
long long integer_of(py::handle value, const char* name) {
  if (py::isinstance<py::float_>(value)) return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>();
  if (!py::isinstance<py::int_>(value)) throw py::type_error(std::string(name) + " must be a number");
  return value.cast<long long>();
}

// Builds (from, to, attributes) triples, the form networkx takes in add_edges_from. Only the two
// weights and the noreturn mark go into the dictionary.
py::list networkx_edges(const Symbol& s) {
  py::list edges;
  for (const auto& [from, to, attributes] : s.connections_to_networkx_format()) {
    // A new dictionary for each edge: tuples hold references, so a shared one would leave every
    // edge with the values of the last.
    py::dict data;
    data["weight"] = attributes.weight;
    data["weight_std"] = attributes.weight_std;
    data["is_noreturn"] = attributes.is_noreturn;
    edges.append(py::make_tuple(from, to, data));
  }
  return edges;
}

}  // namespace

// The enumeration classes are made before the bindings that use them, because edge_type_member and
// edge_type_of read edge_type_class without testing it for null.
PYBIND11_MODULE(jessamor, m) {
  m.doc() =
      "Block graphs with cycle weights, one per function of a blocks table.\n\n"
      "function_blocks_to_cfg(blocks_path, functions, architecture) returns a dict from a tab followed by the\n"
      "function name to the function's Symbol graph, in ascending order of the names; Symbol.to_json() gives\n"
      "its JSON text. The names are cut at ',' and not trimmed, so 'a, b' selects only 'a' (the CFG text module\n"
      "pradwick trims them instead); the empty text selects every function.";

  // KeyError, AttributeError and FileError in the handlers are C++ types, turned into the Python
  // built-ins KeyError, AttributeError and OSError. Other exceptions leave the lambda and go on to
  // the next translator, where pybind11 maps the standard ones, such as std::invalid_argument to
  // ValueError.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const KeyError& e) {
      // Python prints a KeyError with one argument as the repr of that argument, so str() shows
      // this message in quotes.
      PyErr_SetString(PyExc_KeyError, e.what());
    } catch (const AttributeError& e) {
      PyErr_SetString(PyExc_AttributeError, e.what());
    } catch (const FileError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  py::module_ enum_module = py::module_::import("enum");
  py::list edge_members;
  // The first text is the name that edge_type_member looks up, the second the value that
  // edge_type_of compares; a change to either has to be made there too.
  edge_members.append(py::make_tuple("INNER", "inner"));
  edge_members.append(py::make_tuple("OUTER", "outer"));
  // Allocated and not deleted: the destructor of a static py::object would drop its reference at
  // process exit, when the interpreter may already be gone.
  edge_type_class = new py::object(enum_module.attr("Enum")("EdgeType", edge_members, py::arg("module") = "jessamor"));
  m.attr("EdgeType") = *edge_type_class;
  // The numbers come from the C++ enumeration, so the two sides cannot drift apart. The names are
  // what Python callers write, spelled as in C++.
  py::list feature_members;
  feature_members.append(py::make_tuple("WITH_CHIDLREN", static_cast<int>(FeatureType::WITH_CHIDLREN)));
  feature_members.append(py::make_tuple("WITHOUT_CHILDREN", static_cast<int>(FeatureType::WITHOUT_CHILDREN)));
  feature_members.append(py::make_tuple("BOTTLENECK", static_cast<int>(FeatureType::BOTTLENECK)));
  feature_members.append(py::make_tuple("FLAME_GRAPH", static_cast<int>(FeatureType::FLAME_GRAPH)));
  m.attr("FeatureType") = enum_module.attr("IntEnum")("FeatureType", feature_members, py::arg("module") = "jessamor");

  // Weights and edge type arrive as plain objects so that number_of and edge_type_of can check
  // them and name the argument at fault. The braces evaluate from left to right, so with several
  // bad values the weight is reported first. Python sees the field asm_text as asm, a word
  // reserved in C++.
  py::class_<BlockEdge>(m, "BlockEdge")
      .def(py::init([](std::string from_block_id, std::string to_block_id, py::object weight, py::object weight_std,
                       py::object edge_type, std::string asm_text, bool is_noreturn) {
             return BlockEdge{std::move(from_block_id), std::move(to_block_id), number_of(weight, "weight"),
                              number_of(weight_std, "weight_std"), edge_type_of(edge_type), std::move(asm_text),
                              is_noreturn};
           }),
           py::arg("from_block_id"), py::arg("to_block_id"), py::arg("weight"), py::arg("weight_std"),
           py::arg("edge_type"), py::arg("asm"), py::arg("is_noreturn") = false)
      .def_readwrite("from_block_id", &BlockEdge::from_block_id)
      .def_readwrite("to_block_id", &BlockEdge::to_block_id)
      .def_readwrite("weight", &BlockEdge::weight)
      .def_readwrite("weight_std", &BlockEdge::weight_std)
      .def_property(
          "edge_type", [](const BlockEdge& e) { return edge_type_member(e.edge_type); },
          [](BlockEdge& e, py::object value) { e.edge_type = edge_type_of(value); })
      .def_readwrite("asm", &BlockEdge::asm_text)
      .def_readwrite("is_noreturn", &BlockEdge::is_noreturn)
      .def("__repr__", &BlockEdge::repr);

  // Registered before Symbol, as BlockEdge is, so that the signatures pybind11 writes for Symbol's
  // methods can name the Python classes instead of the C++ ones.
  py::class_<StartNode>(m, "StartNode")
      .def(py::init([](std::string from_block_id) { return StartNode{std::move(from_block_id)}; }),
           py::arg("from_block_id"))
      .def_readwrite("from_block_id", &StartNode::from_block_id);

  // The neo4j_id goes through integer_of, so a float is accepted by the constructor. The
  // connections getter returns by value: adding to what it gives back does not add an edge to the
  // graph, which takes a call of add_connection.
  py::class_<Symbol>(m, "Symbol")
      .def(py::init([](std::string symbol_name, std::string container, std::string symbol_short_name,
                       py::object neo4j_id, std::vector<std::string> source_locations, bool is_noreturn) {
             return Symbol(std::move(symbol_name), std::move(container), std::move(symbol_short_name),
                           integer_of(neo4j_id, "neo4j_id"), std::move(source_locations), is_noreturn);
           }),
           py::arg("symbol_name"), py::arg("container"), py::arg("symbol_short_name"), py::arg("neo4j_id"),
           py::arg("source_locations"), py::arg("is_noreturn") = false)
      .def_property("symbol_name", &Symbol::symbol_name, &Symbol::set_symbol_name)
      .def_property("container", &Symbol::container, &Symbol::set_container)
      .def_property("symbol_short_name", &Symbol::symbol_short_name, &Symbol::set_symbol_short_name)
      .def_property("neo4j_id", &Symbol::neo4j_id, &Symbol::set_neo4j_id)
      .def_property("is_noreturn", &Symbol::is_noreturn, &Symbol::set_is_noreturn)
      .def_property("source_locations", &Symbol::source_locations, &Symbol::set_source_locations)
      .def_property_readonly("final_source_location", &Symbol::final_source_location)
      .def_property_readonly("connections", [](const Symbol& s) { return s.connections(); })
      .def_property_readonly("start_node", [](const Symbol& s) { return s.start_node(); })
      .def(
          "add_connection",
          [](Symbol& s, std::string from_block_id, std::string to_block_id, py::object edge_type, py::object weight,
             py::object weight_std, std::string asm_text, bool is_noreturn) {
            // Here edge_type comes before the weights, while the BlockEdge constructor takes it
            // after them; positional callers have to mind the difference.
            s.add_connection(std::move(from_block_id), std::move(to_block_id), edge_type_of(edge_type),
                             number_of(weight, "weight"), number_of(weight_std, "weight_std"), std::move(asm_text),
                             is_noreturn);
          },
          py::arg("from_block_id"), py::arg("to_block_id"), py::arg("edge_type"), py::arg("weight"),
          py::arg("weight_std"), py::arg("asm"), py::arg("is_noreturn") = false)
      .def("update_start_node", &Symbol::update_start_node, py::arg("start_node"))
      .def("connections_to_networkx_format", &networkx_edges)
      .def("_process_block_id", &Symbol::process_block_id, py::arg("block_id"))
      .def("_find_source_location", [](const Symbol& s) { return Symbol::find_source_location(s.source_locations()); })
      .def("to_json", &Symbol::to_json, "The graph as JSON text (two-space indentation, ASCII only).")
      .def("__repr__", &Symbol::repr);

  // The work has three stages: the architecture name is resolved, the graphs are built in C++
  // under the logging bridge, and the finished graphs are turned into Python objects.
  m.def(
      "function_blocks_to_cfg",
      [](const std::string& blocks_path, const std::string& functions, const std::string& architecture) {
        // Done first, so an architecture name that is refused ends the call before the blocks file
        // is opened.
        const corvalent::Architecture arch = sabrek::handler_architecture(architecture);
        py::object py_logger = py::module_::import("logging").attr("getLogger")("pevra_service");
        // Declared outside the callback to carry the result out of it. The callback fills only C++
        // values, since the bridge runs it with the GIL released; Python objects are made after it
        // returns. The stop token has no name because the graph building does not use it.
        FunctionGraphs graphs;
        pybridge::run_with_python_logging(py_logger, [&](logging::Logger& log, std::stop_token) {
          graphs = function_blocks_to_cfg(blocks_path, functions, arch, log);
        });
        py::dict result;
        // The key already carries its leading tab, so main is found under '\tmain'. A Python dict
        // keeps the order of insertion, which preserves the order of graphs. The graph is moved,
        // not copied, into its Python object, so graphs holds only emptied values afterwards.
        for (auto& [key, graph] : graphs) result[py::str(key)] = py::cast(std::move(graph));
        return result;
      },
      py::arg("blocks_path"), py::arg("functions"), py::arg("architecture"),
      "Reads the blocks CSV at blocks_path and returns {'\\t' + name: Symbol} for the functions named in\n"
      "functions (joined by ',', not trimmed; '' for every function) on architecture 'cortexm', 'aarch64'\n"
      "or 'tricore'. Warnings go to the logger 'pevra_service'. Raises OSError for an unreadable file,\n"
      "KeyError for a missing column and ValueError for bad values, each naming the file.");
}

// TinyXML-2 behind one C function for the shape matrix's program: parse, walk, edit and
// print a document.
#include <cstring>

#include "tinyxml2.h"

extern "C" int xml_roundtrip(const char *text, char *out, unsigned size) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text) != tinyxml2::XML_SUCCESS) return -1;
  int count = 0;
  tinyxml2::XMLElement *root = doc.RootElement();
  for (tinyxml2::XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    e->SetAttribute("seen", ++count);
    if (e->GetText()) count += (int)std::strlen(e->GetText());
  }
  root->InsertEndChild(doc.NewComment("edited"));
  root->QueryIntAttribute("x", &count);
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  std::strncpy(out, printer.CStr(), size - 1);
  out[size - 1] = 0;
  return count + printer.CStrSize();
}

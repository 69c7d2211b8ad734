// Placeholder so the area forms a library before its first module lands.
namespace corvalent { [[maybe_unused]] static int symbols_area_placeholder = 0; }

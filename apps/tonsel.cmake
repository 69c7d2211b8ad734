corvalent_app(tonsel DEPS corvalent_dwarf)

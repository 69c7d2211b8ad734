# The program's name has a hyphen; its source is apps/brenna-cli.cpp.
corvalent_app(brenna-cli DEPS corvalent_frontend)

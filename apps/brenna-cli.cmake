# The program's name has a hyphen; its source is apps/brenna-cli.cpp, its command line in
# apps/brenna_cli/.
corvalent_app_library(brenna_cli_command_line
  SOURCES brenna_cli/command_line.cpp
  DEPS corvalent_frontend analysis_arguments)
corvalent_app(brenna-cli DEPS brenna_cli_command_line)

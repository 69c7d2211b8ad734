# The command line in apps/quenby/, linked by its tests too.
corvalent_app_library(quenby_command_line
  SOURCES quenby/command_line.cpp
  DEPS corvalent_support)
corvalent_app(quenby DEPS corvalent_trace quenby_command_line)

# The analysis options on the command lines of corvalent and brenna-cli, from the table
# of the analysis options.
corvalent_app_library(analysis_arguments
  SOURCES analysis_arguments/analysis_arguments.cpp
  DEPS corvalent_core)

# Copies the regular files directly inside each folder of FROM ("|"-separated) into OUT
# (made afresh).
string(REPLACE "|" ";" FROM "${FROM}")
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
foreach(dir IN LISTS FROM)
  file(GLOB entries LIST_DIRECTORIES false ${dir}/*)
  foreach(f IN LISTS entries)
    get_filename_component(name ${f} NAME)
    get_filename_component(parent ${dir} NAME)
    file(COPY_FILE ${f} ${OUT}/${parent}-${name} ONLY_IF_DIFFERENT)
  endforeach()
endforeach()

# GZIP_COPIES: each seed also as a gzip stream (the readers inflate such files).
if(GZIP_COPIES)
  file(GLOB plain LIST_DIRECTORIES false ${OUT}/*)
  foreach(f IN LISTS plain)
    file(ARCHIVE_CREATE OUTPUT ${f}.gz PATHS ${f} FORMAT raw COMPRESSION GZip)
  endforeach()
endif()

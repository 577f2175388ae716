# cmake -DFROM=file -DTO=file -P TavixCopyIfElsewhere.cmake: copies FROM to TO unless they are the same file.
file(REAL_PATH "${FROM}" from)
get_filename_component(to_dir "${TO}" DIRECTORY)
file(REAL_PATH "${to_dir}" to_dir)
get_filename_component(to_name "${TO}" NAME)
if(NOT from STREQUAL "${to_dir}/${to_name}")
  file(COPY_FILE "${from}" "${to_dir}/${to_name}" ONLY_IF_DIFFERENT)
endif()

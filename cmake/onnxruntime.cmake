# ONNX Runtime, fetched by scripts/install-onnxruntime (Debian has no package
# of it): the imported target `onnxruntime` and vx_link_onnxruntime().
#
# The library travels with the programs, in a private folder beside them
# (<program dir>/onnxruntime), found through an $ORIGIN-relative run path, so
# an installed tree or package needs nothing installed system-wide. The build
# tree has the same shape: the library is copied there at configure time.
set(VX_ONNXRUNTIME_DIR ${CMAKE_SOURCE_DIR}/third_party/onnxruntime
  CACHE PATH "Folder made by scripts/install-onnxruntime (include/, lib/, LICENSE)")
set(VX_ONNXRUNTIME_SUBDIR onnxruntime)

if(NOT EXISTS ${VX_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1 OR
   NOT EXISTS ${VX_ONNXRUNTIME_DIR}/include/onnxruntime_cxx_api.h)
  message(FATAL_ERROR "ONNX Runtime is missing from ${VX_ONNXRUNTIME_DIR}: run scripts/install-deps "
                      "(or scripts/install-onnxruntime)")
endif()

set(vx_ort_build_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${VX_ONNXRUNTIME_SUBDIR})
file(MAKE_DIRECTORY ${vx_ort_build_dir})
file(COPY ${VX_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1 DESTINATION ${vx_ort_build_dir})

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${vx_ort_build_dir}/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${VX_ONNXRUNTIME_DIR}/include)
# Its headers are third-party: no warnings of ours from them.
set_property(TARGET onnxruntime PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${VX_ONNXRUNTIME_DIR}/include)

install(FILES ${VX_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1
  DESTINATION ${VX_INSTALL_PROGRAM_DIR}/${VX_ONNXRUNTIME_SUBDIR} COMPONENT programs)
install(FILES ${VX_ONNXRUNTIME_DIR}/LICENSE ${VX_ONNXRUNTIME_DIR}/ThirdPartyNotices.txt
  DESTINATION share/doc/vxhelpers/onnxruntime COMPONENT programs)

# vx_link_onnxruntime(<executable>...): links ONNX Runtime and gives each
# installed executable the run path to the private copy beside it.
function(vx_link_onnxruntime)
  foreach(t IN LISTS ARGN)
    target_link_libraries(${t} PRIVATE onnxruntime)
    set_property(TARGET ${t} APPEND PROPERTY INSTALL_RPATH "$ORIGIN/${VX_ONNXRUNTIME_SUBDIR}")
  endforeach()
endfunction()

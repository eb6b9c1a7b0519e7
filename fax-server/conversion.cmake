# Document conversion (SaveFax, AddAttachment): the page routines over the
# image control, linked into TelquinSrv.
add_library(telquin_conversion STATIC ${CMAKE_CURRENT_LIST_DIR}/conversion.cc
                                      ${CMAKE_CURRENT_LIST_DIR}/pdf_conversion.cc)
target_include_directories(telquin_conversion PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(telquin_conversion
  PUBLIC telquin_server telquin_page telquin_imaging telquin_job telquin_stop_request
  PRIVATE telquin_options)
target_link_libraries(TelquinSrv PRIVATE telquin_conversion)

# The wire records, the first-record reader, the code-page tables, and the routing
# decisions.
target_sources(mvl_gateway PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datosusuario.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ebcdic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rutas.cpp)
# Journal lines of the records and of routing go through RegistraEvento.
target_link_libraries(mvl_gateway PUBLIC mvl_evento)

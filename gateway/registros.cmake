# The wire records, the code-page tables, and routing with the outbound connections.
target_sources(mvl_gateway PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/datosusuario.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ebcdic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rutas.cpp)
# Journal lines of the records and of routing go through RegistraEvento.
target_link_libraries(mvl_gateway PUBLIC mvl_evento)

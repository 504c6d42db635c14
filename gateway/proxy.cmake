# The call engine: the loops, the listeners and accept side, the call's state machine
# with its relay, its outgoing connections, the resolver pool, the settings.
target_sources(mvl_gateway PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ajustes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/anotaciones.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bucle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conexion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configuracion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/contadores.cpp
  ${CMAKE_CURRENT_LIST_DIR}/escuchas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/llamada.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolutor.cpp)

# Start-up, settings and shutdown, signals, thread and semaphore wrappers.
target_sources(mvl_gateway PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/inicio.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/inicio_senales.cpp
                                   ${CMAKE_CURRENT_SOURCE_DIR}/inicio_hilos.cpp)
target_link_libraries(mvl_gateway PUBLIC mvl_evento notum mvl_senales)

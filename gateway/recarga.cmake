target_sources(mvl_gateway PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/recarga.cpp)

# The listener set, the accept loop and the connection relay.
target_sources(mvl_gateway PRIVATE ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp ${CMAKE_CURRENT_LIST_DIR}/relay.cpp)

#include <gtest/gtest.h>

#include "asynchat/websocket.h"

TEST(WebSocket, Placeholder) {}

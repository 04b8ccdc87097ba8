#pragma once
// forwarding header, removed once every program includes velmora/base/
#include "velmora/base/utf8.hpp"

#include "renderer_core/scene.hpp"

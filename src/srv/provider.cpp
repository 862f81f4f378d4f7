#include "srv/provider.hpp"

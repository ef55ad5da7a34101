#include "Texts.h"

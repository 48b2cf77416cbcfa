#include "model/RuntimeHooks.h"

RuntimeHooks& RuntimeHooks::shared()
{
    static RuntimeHooks hooks;
    return hooks;
}

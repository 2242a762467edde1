// Host stand-in for the platform property store: each property is a file.
#pragma once

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92
#define PROP_VALUE_MAX PROPERTY_VALUE_MAX

#ifdef __cplusplus
extern "C" {
#endif

// Copies the property's value (or default_value when it is unset, empty or
// unreadable) into value, which holds PROPERTY_VALUE_MAX bytes. Returns the
// length of what was copied.
int property_get(const char *key, char *value, const char *default_value);

#ifdef __cplusplus
}
#endif

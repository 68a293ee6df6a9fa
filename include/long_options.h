// The programs' one policy for long options: each is taken by its whole
// name only. An abbreviation that is unambiguous today would come to mean
// another option, or none, once an option is added, and a sysop's crontab
// would change its meaning without a word.
#pragma once

#include <string_view>

// True when `element`, the command-line element a long option came from,
// names `name` whole: "--name" or "--name=VALUE", not a shorter "--na".
constexpr bool NamesLongOptionWhole(std::string_view element,
                                    std::string_view name) {
  if (!element.starts_with("--")) {
    return false;
  }
  element.remove_prefix(2);
  return element.substr(0, element.find('=')) == name;
}

// The one error type of the vault store; the page receives it as {"code", "message"}.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace store {

struct DbError {
    std::string code;     // "io", "import", "sqlite", ...
    std::string message;  // what the user or the page's log may read

    static DbError io(std::string text) { return {"io", std::move(text)}; }
    static DbError import(std::string text) { return {"import", std::move(text)}; }

    nlohmann::ordered_json to_json() const { return {{"code", code}, {"message", message}}; }
};

}  // namespace store

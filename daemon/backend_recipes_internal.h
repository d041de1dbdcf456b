// The generated texts of a recipe backend: its unit file and its starter or launcher script.
#pragma once

#include <string>

struct RecipeForm {
    std::string recipe, name, identifier, command, workdir, executable, transport, port,
        socket_path, icon_path;
    bool plain = true;
};

struct RecipePaths {
    std::string unit, app_folder, log, unit_path, script, quernctl;
};

// The unit text; false with a message when a value cannot go into a unit file.
bool recipe_unit_text(const RecipeForm& form, const RecipePaths& paths, const std::string& program,
                      std::string& text, std::string& error);
// The starter script of "custom".
std::string recipe_starter_script(const RecipeForm& form);
// The launcher script of "command-port" with the snapshot of the home folder's start-up files;
// false when one of them cannot be read.
bool recipe_launcher_script(const RecipeForm& form, const std::string& home,
                            const std::string& script_path, std::string& text);

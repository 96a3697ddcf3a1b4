# The embedded trees: migrations, the static tree (our own files under static/
# plus the browser libraries and fonts taken from node_modules) and the API
# explorer (our page under swaggerui/ plus the Swagger UI distribution).
set(NM ${CMAKE_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${NM}/htmx.org/dist/htmx.min.js)
  message(FATAL_ERROR "node_modules is missing: run scripts/install-deps (npm ci --ignore-scripts)")
endif()

add_library(tamsel_assets STATIC)
target_include_directories(tamsel_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)

tree_pairs(migration_pairs ${CMAKE_SOURCE_DIR}/migrations "migrations/")
embed_tree(tamsel_assets migrations ${migration_pairs})

set(ACE ${NM}/ace-builds/src-min-noconflict)
set(CAN ${NM}/@fontsource/cantarell)
set(JBM ${NM}/@fontsource/jetbrains-mono)
tree_pairs(static_own ${CMAKE_SOURCE_DIR}/static "static/")
embed_tree(tamsel_assets staticTree ${static_own}
  static/htmx.js ${NM}/htmx.org/dist/htmx.min.js
  static/htmx.LICENSE ${NM}/htmx.org/LICENSE
  static/js/ace/ace.js ${ACE}/ace.js
  static/js/ace/mode-markdown.js ${ACE}/mode-markdown.js
  static/js/ace/theme-github.js ${ACE}/theme-github.js
  static/js/ace/theme-github_dark.js ${ACE}/theme-github_dark.js
  static/js/ace/ext-searchbox.js ${ACE}/ext-searchbox.js
  static/js/ace/ext-language_tools.js ${ACE}/ext-language_tools.js
  static/js/ace/snippets/markdown.js ${ACE}/snippets/markdown.js
  static/js/ace/LICENSE ${NM}/ace-builds/LICENSE
  static/fonts/cantarell/Cantarell-Regular.woff2 ${CAN}/files/cantarell-latin-400-normal.woff2
  static/fonts/cantarell/Cantarell-Bold.woff2 ${CAN}/files/cantarell-latin-700-normal.woff2
  static/fonts/cantarell/Cantarell-Regular-ext.woff2 ${CAN}/files/cantarell-latin-ext-400-normal.woff2
  static/fonts/cantarell/Cantarell-Bold-ext.woff2 ${CAN}/files/cantarell-latin-ext-700-normal.woff2
  static/fonts/cantarell/LICENSE ${CAN}/LICENSE
  static/fonts/jetbrains-mono/JetBrainsMono-Regular.woff2 ${JBM}/files/jetbrains-mono-latin-400-normal.woff2
  static/fonts/jetbrains-mono/JetBrainsMono-Bold.woff2 ${JBM}/files/jetbrains-mono-latin-700-normal.woff2
  static/fonts/jetbrains-mono/JetBrainsMono-Italic.woff2 ${JBM}/files/jetbrains-mono-latin-400-italic.woff2
  static/fonts/jetbrains-mono/LICENSE ${JBM}/LICENSE)

set(SW ${NM}/swagger-ui-dist)
tree_pairs(swagger_own ${CMAKE_SOURCE_DIR}/swaggerui "")
embed_tree(tamsel_assets swaggerUI ${swagger_own}
  swagger-ui-bundle.js ${SW}/swagger-ui-bundle.js
  swagger-ui-standalone-preset.js ${SW}/swagger-ui-standalone-preset.js
  swagger-ui.css ${SW}/swagger-ui.css
  oauth2-redirect.html ${SW}/oauth2-redirect.html
  oauth2-redirect.js ${SW}/oauth2-redirect.js
  favicon-32x32.png ${SW}/favicon-32x32.png
  LICENSE ${SW}/LICENSE
  NOTICE ${SW}/NOTICE
  swagger-ui-bundle.js.LICENSE.txt ${SW}/swagger-ui-bundle.js.LICENSE.txt)

target_link_libraries(tamsel_platform PUBLIC tamsel_assets)

# The REST API's OpenAPI description, served at /api/openapi.json.
embed_tree(tamsel_assets apiDescription openapi.json ${CMAKE_SOURCE_DIR}/src/api/openapi.json)

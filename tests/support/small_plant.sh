# A small plant for the tests that drive the built programs from a shell: the exchange
# directories, the demo's settings and tarnel lists, and a configuration in <plant>/work.
# Sourced; usage: small_plant PLANT SOURCE_DIR [EXTRA_HJSON_LINES]
small_plant() {
    local plant=$1 src=$2 extra=${3:-}
    mkdir -p "$plant"/{work,set,tarnel,export,import,dis_man,man_dis}
    cp "$src/demo/files/settings.ini" "$plant/set/"
    cp "$src/demo/files/material_list.ini" "$src/demo/files/recipe_list.ini" "$plant/tarnel/"
    cat >"$plant/work/selvo_bridge.hjson" <<HJSON
{
  from_selvo: $plant/export
  to_selvo: $plant/import
  to_manager: $plant/dis_man
  from_manager: $plant/man_dis
  tarnel_material_list: $plant/tarnel/material_list.ini
  tarnel_recipe_list: $plant/tarnel/recipe_list.ini
  plant_prefix: P1
  settings_ini_fn: $plant/set/settings.ini
  material_delays: { Aggregate: 0, Cement: 2, Addition: 2, Water: 5 }
  tarnel_recipe_defaults: { Variant: 1 }${extra:+
  $extra}
}
HJSON
}

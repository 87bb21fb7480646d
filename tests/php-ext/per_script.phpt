--TEST--
A per-script rule applies to its own script
--INI--
vesk.install_dir={PWD}/install/basic
--FILE--
<?php
var_dump(system("echo vesk-per-script"));
var_dump(system("echo vesk-harmless"));
?>
--EXPECTF--
vesk: rule=5001 action=block description="Command forbidden in this script only" function=system script=%sper_script.php line=2 param="echo vesk-per-script"

Warning: system(): Call refused by rule 5001 (Command forbidden in this script only) in %s on line %d
bool(false)
vesk-harmless
string(13) "vesk-harmless"

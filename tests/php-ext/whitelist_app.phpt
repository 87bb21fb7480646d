--TEST--
vesk.app_id selects the application's whitelist
--INI--
vesk.install_dir={PWD}/install/basic
vesk.app_id=demo
--FILE--
<?php
// Only applications/demo_rules_whitelist names this script.
var_dump(system("echo vesk-forbidden"));
?>
--EXPECT--
vesk-forbidden
string(14) "vesk-forbidden"

--TEST--
A refused require ends the script with a fatal error, as a failed require does
--INI--
vesk.install_dir={PWD}/install/basic
--FILE--
<?php
echo "before\n";
require __DIR__ . "/forbidden-include.inc";
echo "not reached\n";
?>
--EXPECTF--
before
vesk: rule=1004 action=block description="Forbidden include" function=require script=%srequire.php line=3 param=%sforbidden-include.inc

Fatal error: require(): Call refused by rule 1004 (Forbidden include) in %s on line 3

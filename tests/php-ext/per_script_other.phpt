--TEST--
A per-script rule leaves other scripts alone
--INI--
vesk.install_dir={PWD}/install/basic
--FILE--
<?php
var_dump(system("echo vesk-per-script"));
?>
--EXPECT--
vesk-per-script
string(15) "vesk-per-script"

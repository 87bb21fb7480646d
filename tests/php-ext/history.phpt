--TEST--
A call history rule fires on a decode call followed by a command call, not the other way round
--INI--
vesk.install_dir={PWD}/install/basic
--FILE--
<?php
var_dump(system("echo first"));
var_dump(str_rot13("vesk"));
var_dump(system("echo second"));
?>
--EXPECTF--
first
string(5) "first"
string(4) "irfx"
vesk: rule=1003 action=block description="Decoded text run as a command" function=system script=%shistory.php line=4 param="echo second"

Warning: system(): Call refused by rule 1003 (Decoded text run as a command) in %s on line %d
bool(false)

corvalent_app(corvalent DEPS corvalent_driver)
